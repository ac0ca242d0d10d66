// A settings object written to and read from its stored XML form as the
// configuration does it (the post-load hooks included), for tests of what a
// stored file keeps and what the loader lets in.
#pragma once

#include "config/configurable.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"

#include <string>

namespace corvalin::test
{

inline std::string SettingsToXML(TConfigurableBase& Object, const std::string& Tag)
{
  TRTTIManager View;
  View.SetTagName(Tag);
  View.SetRTTIObject(&Object);
  return View.ObjectsToXML(0);
}

inline void LoadSettingsXML(TConfigurableBase& Object, const std::string& Tag, const std::string& Text)
{
  TRTTIManager View;
  View.SetTagName(Tag);
  View.SetRTTIObject(&Object);
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  if (const TXML* Root = Document.FindNode(Tag))
    View.ApplyXML(*Root);
  View.RunLoadedHooks();
}

} // namespace corvalin::test
