/*
 * Keeps tools in the order they were added and finds them by exact name or by index with a linear
 * search or a checked access. It also registers the four standard tools of settings lists.
 */
#include "config/configtoollist.h"

namespace corvalin
{

void TConfigToolList::AddTool(const std::string& Name, const std::string& Caption,
                              const std::string& ToolParameters, bool OpensInWindow, bool ScriptOnly)
{
  if (HasTool(Name))
    return;
  FTools.push_back({Name, Caption, ToolParameters, OpensInWindow, ScriptOnly});
}

const TConfigToolInfo* TConfigToolList::FindTool(const std::string& Name) const
{
  // The result points into the vector, so a later AddTool that makes it grow can invalidate it;
  // use it before adding more.
  for (const TConfigToolInfo& Tool : FTools)
    if (Tool.Name == Name)
      return &Tool;
  return nullptr;
}

const TConfigToolInfo* TConfigToolList::GetTool(int32_t Index) const
{
  if (Index < 0 || Index >= GetCount())
    return nullptr;
  return &FTools[static_cast<size_t>(Index)];
}

void AddSettingsCollectionTools(TConfigToolList& AJAXTools)
{
  AJAXTools.AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools.AddTool("objectrestore", "Restore", "", true, false);
  AJAXTools.AddTool("collectionexport", "Export to Spreadsheet", "", true, false);
  AJAXTools.AddTool("collectionimport", "Import from Spreadsheet", "", true, false);
}

} // namespace corvalin
