// A configuration text comes from an upload or a file that may be damaged:
// the tag parser must stay inside it whatever it holds (unclosed and stray
// tags, empty elements, deep nesting) and say whether it is whole.
#include "config/xmlstrings.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  corvalin::ParsesAsConfiguration(Text);
  corvalin::TXML Document;
  Document.SetText(std::string(Text));
  Document.Parse();
  for (int32_t I = 0; I < Document.GetNodeCount(); ++I)
    Document.GetNode(I)->CountItems();
  return 0;
}
