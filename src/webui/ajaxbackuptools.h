// The six backup tools of "ajaxconfigtools": "backup"/"restore" (the whole
// configuration), "qosbackup"/"qosrestore" (the QoS classes and rules of
// their owner) and "objectbackup"/"objectrestore" (one object or list). They
// add forms, rights and the transfer around TConfigBackup, which holds the
// backup logic.
//
// Rights: a backup needs the read right on its object, a restore the write
// right (the registry adds the configuration root's right for the whole
// configuration and lets only objects that offer a tool run it).
//
// A backup made without a password is only encrypted under the built-in
// prefix, so the form asks for a password and gives an unprotected file only
// when the box "unprotected" is ticked.
#pragma once

#include "webui/ajaxconfigtool.h"
#include "webui/configbackup.h"

#include <string>

namespace corvalin
{

class TAJAXBackupTool : public TAJAXConfigTool
{
public:
  TAJAXBackupTool(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, std::string UserName,
                  TBackupKind Kind);
  std::string HandleRequest() override;

private:
  TBackupKind FKind;
};

class TAJAXRestoreTool : public TAJAXConfigTool
{
public:
  TAJAXRestoreTool(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, std::string UserName,
                   TBackupKind Kind);
  std::string HandleRequest() override;

private:
  std::string UploadForm(const std::string& Title, const std::string& Help);
  // The uploaded file's bytes; false without an upload (or an empty one).
  // Answered says the web server already answered (too large, broken).
  bool ReceiveUpload(std::string& Data, bool& Answered);

  TBackupKind FKind;
};

template <TBackupKind Kind, class TBase>
class TAJAXBackupToolOf : public TBase
{
public:
  TAJAXBackupToolOf(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, std::string UserName)
      : TBase(Environment, Request, std::move(UserName), Kind)
  {
  }
};

using TAJAXConfigBackupTool = TAJAXBackupToolOf<bkConfiguration, TAJAXBackupTool>;
using TAJAXConfigRestoreTool = TAJAXBackupToolOf<bkConfiguration, TAJAXRestoreTool>;
using TAJAXQOSBackupTool = TAJAXBackupToolOf<bkQoS, TAJAXBackupTool>;
using TAJAXQOSRestoreTool = TAJAXBackupToolOf<bkQoS, TAJAXRestoreTool>;
using TAJAXObjectBackupTool = TAJAXBackupToolOf<bkObject, TAJAXBackupTool>;
using TAJAXObjectRestoreTool = TAJAXBackupToolOf<bkObject, TAJAXRestoreTool>;

} // namespace corvalin
