// The tools a configuration object offers beside its properties (backup,
// restore, spreadsheet export, ping, log viewers ...), one list per user
// interface. Settings classes fill the lists in their constructors; the user
// interfaces list the tools and start them by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

struct TConfigToolInfo
{
  std::string Name;
  std::string Caption;
  // Extra query text the HTML configurator appends to the tool's link.
  std::string ToolParameters;
  bool OpensInWindow = false;
  bool ScriptOnly = false;
};

class TConfigToolList
{
public:
  // Nothing when a tool of that name (letter case counts) is registered: the
  // first registration stays.
  void AddTool(const std::string& Name, const std::string& Caption, const std::string& ToolParameters,
               bool OpensInWindow, bool ScriptOnly);
  bool HasTool(const std::string& Name) const { return FindTool(Name) != nullptr; }
  const TConfigToolInfo* FindTool(const std::string& Name) const;
  int32_t GetCount() const { return static_cast<int32_t>(FTools.size()); }
  // None for an index outside the list.
  const TConfigToolInfo* GetTool(int32_t Index) const;

private:
  std::vector<TConfigToolInfo> FTools;
};

// The AJAX tools a settings list offers: backup and restore of the list and
// its export to and import from a spreadsheet. Settings lists call it in
// their constructors so that every list names and captions them alike.
void AddSettingsCollectionTools(TConfigToolList& AJAXTools);

} // namespace corvalin
