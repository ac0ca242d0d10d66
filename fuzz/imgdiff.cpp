// IMGDIFF files rebuild firmware images from a base: whatever the header,
// the control records and the blocks claim, rebuilding stays within the
// decoders' buffers and the declared image size and ends with the image or a
// stream error. Input: a mode byte (0 rebuild from a diff, 1 round trip
// through the test encoder), a 4-byte little-endian base length, the base,
// then the diff (mode 0) or the new image (mode 1).
#include "foundation/streams.h"
#include "monitoring/imagediff.h"
#include "tools/imgdiff/imgdiffencoder.h"

#include <cstdlib>
#include <string>

namespace
{

// Everything Image delivers, or false on a stream error.
bool Rebuild(const std::string& Base, const std::string& Diff, std::string& Out)
{
  using namespace corvalin;
  try
  {
    TMemoryStream BaseStream(Base);
    TMemoryStream DiffStream(Diff);
    TFileDiffStream Image(BaseStream, DiffStream, 16 << 20);
    std::string Buffer(70000, '\0');
    for (;;)
    {
      const int64_t N = Image.Read(Buffer.data(), int64_t(Buffer.size()));
      if (N <= 0)
        break;
      Out.append(Buffer, 0, size_t(N));
    }
    return int64_t(Out.size()) == Image.Size();
  }
  catch (const EStreamError&)
  {
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 5)
    return 0;
  const uint32_t BaseLength =
      uint32_t(Data[1]) | uint32_t(Data[2]) << 8 | uint32_t(Data[3]) << 16 | uint32_t(Data[4]) << 24;
  if (BaseLength > Size - 5)
    return 0;
  const std::string Base(reinterpret_cast<const char*>(Data + 5), BaseLength);
  const std::string Rest(reinterpret_cast<const char*>(Data + 5 + BaseLength), Size - 5 - BaseLength);
  std::string Out;
  if (Data[0] % 2 == 0)
  {
    Rebuild(Base, Rest, Out);
    return 0;
  }
  if (!Rebuild(Base, corvalin::imgdiff::EncodeImageDiff(Base, Rest), Out) || Out != Rest)
    abort();
  return 0;
}
