// "collectionexport" and "collectionimport": a configuration list to and
// from a spreadsheet file (TCollectionSheet): XLSX, ODS and CSV are written
// and read (sheetformats.h); XLS is answered with a clear refusal.
#pragma once

#include "webui/ajaxconfigtool.h"

#include <string>

namespace corvalin
{

class TAJAXCollectionExportTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

class TAJAXCollectionImportTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

// The name a list goes by in the tools: its visible name, else its class
// name in upper case without the "T".
std::string CollectionSheetName(TPersistent& Object);

} // namespace corvalin
