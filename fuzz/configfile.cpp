// The configuration file comes from the disk, where a failing flash, a cut
// write or a hand-made file can leave anything: the decoder of its container
// (length, checksum, encryption, content identifier, version) and the load
// of the text it yields into the settings tree must stay inside the bytes
// and refuse what is not a whole configuration.
//
// Input: one mode byte, then the bytes. Mode 0: the bytes are the file as it
// lies on the disk. Mode 1: the bytes are the configuration text, sealed
// with the key first, so that the fuzzer reaches the text's load past the
// checksum and the cipher; the round trip must give the text back as the
// plain form does.
#include "config/backupblob.h"
#include "config/examplesettings.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

using namespace corvalin;

constexpr const char* Key = "0123456789abcdef0123456789abcdef0123456789abcdef01234567";
constexpr const char* ContentId = "01-10020";

void Load(const std::string& Text)
{
  if (!ParsesAsConfiguration(Text))
    return;
  // The tree takes the root element's content.
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  const TXML* Root = Document.FindNode("CONFIGURATION");
  if (Root == nullptr)
    return;
  static TExampleSettings Settings;
  TRTTIManager View;
  View.SetRTTIObject(&Settings);
  View.SetXML(std::string(Root->GetText()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size == 0)
    return 0;
  const std::string Bytes(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::string Text;
  if ((Data[0] & 1) == 0)
  {
    if (DecodeBackupString(Bytes, Key, ContentId, Text) == bbOK)
      Load(Text);
    // A plain file (no key) is its text.
    if (DecodeBackupString(Bytes, "", "", Text) == bbOK)
      Load(Text);
    return 0;
  }
  // Sealed and opened again, the text must come back as the plain file
  // form gives it (both take the bytes through the same UTF-8 conversion).
  std::string Plain;
  if (DecodeBackupString(EncodeBackupString(Bytes, Key, ContentId), Key, ContentId, Text) != bbOK ||
      DecodeBackupString(EncodeBackupString(Bytes, "", ""), "", "", Plain) != bbOK || Text != Plain)
    std::abort();
  Load(Text);
  return 0;
}
