/*
 * Shows a range of a parent stream as a stream of its own, with positions counted from the range's
 * start. Read and Write go through Prepare, which clips the request and places the parent; Seek
 * only changes FPosition, and the parent is moved at the next transfer.
 */
#include "monitoring/imagediffchunk.h"

#include <algorithm>
#include <limits>
#include <string>

namespace corvalin
{

TChunkStream::TChunkStream(TStream* Parent, int64_t Offset, int64_t Length, bool Copy)
    : FParent(Parent), FOffset(Offset), FLength(Length)
{
  // Offset is compared with the maximum less Length first, so the sum after it cannot overflow.
  if (!Parent || Offset < 0 || Length < 0 || Offset > std::numeric_limits<int64_t>::max() - Length ||
      Parent->Size() < Offset + Length)
    throw EChunkStream("Stream slice error");
  if (!Copy)
    return;
  if (Parent->Seek(Offset, soBeginning) != Offset)
    throw EChunkStream("Stream seek error");
  // The parent holds the whole slice (checked above), so the copy is bounded
  // by what is really there.
  std::string Bytes(static_cast<size_t>(Length), '\0');
  if (Length > 0 && Parent->Read(Bytes.data(), Length) != Length)
    throw EChunkStream("Stream copy error");
  auto Own = std::make_unique<TMemoryStream>(std::move(Bytes));
  if (Own->Seek(0, soBeginning) != 0)
    throw EChunkStream("Stream seek error");
  FCopy = std::move(Own);
  // From here on the slice works on its own memory, and the parent passed in is no longer used.
  FParent = FCopy.get();
  FOffset = 0;
}

int64_t TChunkStream::Prepare(int64_t Count)
{
  // With a length of 10 at position 8, a request for 5 becomes 2.
  Count = std::min(Count, FLength - FPosition);
  if (Count < 1)
    return 0;
  const int64_t Want = FOffset + FPosition;
  // The parent's position is shared, and another user may have moved it since the last call.
  if (FParent->Position() != Want && FParent->Seek(Want, soBeginning) != Want)
    throw EChunkStream("Stream seek error");
  return Count;
}

int64_t TChunkStream::Read(void* Buffer, int64_t Count)
{
  Count = Prepare(Count);
  if (Count == 0)
    return 0;
  const int64_t Done = FParent->Read(Buffer, Count);
  FPosition += Done;
  return Done;
}

int64_t TChunkStream::Write(const void* Buffer, int64_t Count)
{
  Count = Prepare(Count);
  if (Count == 0)
    return 0;
  const int64_t Done = FParent->Write(Buffer, Count);
  FPosition += Done;
  return Done;
}

int64_t TChunkStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  int64_t Base = Origin == soCurrent ? FPosition : Origin == soEnd ? FLength : 0;
  // Tested before the addition, since signed overflow is undefined.
  if ((Offset > 0 && Base > std::numeric_limits<int64_t>::max() - Offset) ||
      (Offset < 0 && Base < std::numeric_limits<int64_t>::min() - Offset))
    throw EChunkStream("Stream seek error");
  const int64_t Target = Base + Offset;
  if (Target < 0 || Target > FLength)
    throw EChunkStream("Stream seek error");
  FPosition = Target;
  return FPosition;
}

void TChunkStream::SetSize(int64_t NewSize)
{
  if (NewSize != FLength)
    throw EChunkStream("Stream set size error");
}

} // namespace corvalin
