// The backup windows of the plain HTML configurator: "backup"/"restore" (the
// whole configuration) and "qosbackup"/"qosrestore" (the QoS classes and
// rules of the QoS templates or a tunnel). TConfigBackup holds what a backup
// is and how it goes back; these add the pages and the transfer.
//
// Rights: a backup needs the read right on its object, a restore the write
// right; the registry adds the root's right for the whole configuration and
// lets only objects that offer a tool run it. A user without the write right
// learns so on a page rather than getting an empty reply.
//
// A file made without a password is encrypted under the built-in prefix
// alone, so it is made only when the user ticks "unprotected"; old such files
// still restore with an empty password. A restored configuration replaces the
// stored file and the appliance restarts into it 15 s later; a file equal to
// the running configuration changes nothing.
#pragma once

#include "webui/configbackup.h"
#include "webui/htmlconfigtool.h"

namespace corvalin
{

class THTMLBackupTool : public THTMLConfigTool
{
public:
  THTMLBackupTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request, std::string UserName,
                  TBackupKind Kind);
  std::string HandleRequest() override;

private:
  TBackupKind FKind;
};

class THTMLRestoreTool : public THTMLConfigTool
{
public:
  static constexpr int32_t RestartDelaySeconds = 15;

  THTMLRestoreTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request, std::string UserName,
                   TBackupKind Kind);
  std::string HandleRequest() override;

private:
  void WriteForm();
  std::string WriteResult(std::string_view Title, std::string_view Text, bool CloseButton);

  TBackupKind FKind;
};

template <TBackupKind Kind, class TBase>
class THTMLBackupToolOf : public TBase
{
public:
  THTMLBackupToolOf(const THTMLToolEnvironment& Environment, THTTPConnection& Request, std::string UserName)
      : TBase(Environment, Request, std::move(UserName), Kind)
  {
  }
};

using TConfigBackupTool = THTMLBackupToolOf<bkConfiguration, THTMLBackupTool>;
using TConfigRestoreTool = THTMLBackupToolOf<bkConfiguration, THTMLRestoreTool>;
using TQOSBackupTool = THTMLBackupToolOf<bkQoS, THTMLBackupTool>;
using TQOSRestoreTool = THTMLBackupToolOf<bkQoS, THTMLRestoreTool>;

} // namespace corvalin
