#include "foundation/pendinglines.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

TPendingLines::TPendingLines(size_t MaxLines, size_t MaxBytes, size_t InitialBytes)
    : FMaxLines(std::max<size_t>(MaxLines, 1)), FMaxBytes(std::max<size_t>(MaxBytes, 2)),
      FInitialBytes(std::clamp<size_t>(InitialBytes, 2, FMaxBytes))
{
}

void TPendingLines::Append(std::string_view Line)
{
  const size_t Length = std::min(Line.size(), FMaxBytes - 1);
  const size_t Needed = Length + 1;
  while (FLines >= FMaxLines)
    DropOldest();
  if (FSize + Needed > FCapacity)
    Grow(FSize + Needed);
  while (FSize + Needed > FCapacity)
    DropOldest();
  size_t At = (FStart + FSize) % FCapacity;
  const size_t Head = std::min(Length, FCapacity - At);
  if (Head > 0)
    std::memcpy(FRing.get() + At, Line.data(), Head);
  if (Length > Head)
    std::memcpy(FRing.get(), Line.data() + Head, Length - Head);
  At = (At + Length) % FCapacity;
  FRing[At] = '\n';
  FSize += Needed;
  // Lines are counted as the file will hold them, so that a line feed inside
  // a message cannot leave the count apart from the line feeds the drops
  // walk by.
  FLines += 1 + static_cast<size_t>(std::count(Line.data(), Line.data() + Length, '\n'));
}

void TPendingLines::Clear()
{
  FStart = 0;
  FSize = 0;
  FLines = 0;
}

TPendingLines::TBytes TPendingLines::Bytes() const
{
  if (FSize == 0)
    return {};
  const size_t Head = std::min(FSize, FCapacity - FStart);
  return {{FRing.get() + FStart, Head}, {FRing.get(), FSize - Head}};
}

void TPendingLines::DropOldest()
{
  // Every line ends in a line feed, so one is found before the end.
  const TBytes Pending = Bytes();
  size_t Length = Pending.First.find('\n');
  if (Length == std::string_view::npos)
    Length = Pending.First.size() + Pending.Second.find('\n');
  FStart = (FStart + Length + 1) % FCapacity;
  FSize -= Length + 1;
  --FLines;
  if (FSize == 0)
    FStart = 0;
}

void TPendingLines::Grow(size_t Needed)
{
  if (FCapacity >= FMaxBytes)
    return;
  const size_t Capacity = std::min(FMaxBytes, std::max({Needed, FCapacity * 2, FInitialBytes}));
  auto Ring = std::make_unique_for_overwrite<char[]>(Capacity);
  const TBytes Pending = Bytes();
  if (!Pending.First.empty())
    std::memcpy(Ring.get(), Pending.First.data(), Pending.First.size());
  if (!Pending.Second.empty())
    std::memcpy(Ring.get() + Pending.First.size(), Pending.Second.data(), Pending.Second.size());
  FRing = std::move(Ring);
  FCapacity = Capacity;
  FStart = 0;
}

} // namespace corvalin
