// Lines waiting for a file, kept as bytes in one ring, each ending in a line
// feed. Queueing a line copies its bytes and allocates nothing once the ring
// has grown to hold a usual batch: a flush empties it and the next lines start
// at its beginning again. While the file cannot be written the ring grows,
// doubling, up to MaxBytes; once it holds MaxLines lines, or at that bound has
// no room for the next line, the oldest lines go.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace corvalin
{

class TPendingLines
{
public:
  // The pending bytes, oldest first, in at most two pieces: Second is empty
  // unless the bytes wrap around the ring's end.
  struct TBytes
  {
    std::string_view First;
    std::string_view Second;
  };

  // The ring is allocated with the first line (InitialBytes, or more for a
  // longer line). MaxLines is at least 1 and MaxBytes at least 2.
  TPendingLines(size_t MaxLines, size_t MaxBytes, size_t InitialBytes);
  TPendingLines(const TPendingLines&) = delete;
  TPendingLines& operator=(const TPendingLines&) = delete;

  // Adds Line and a line feed; a line longer than MaxBytes - 1 is cut to fit.
  void Append(std::string_view Line);
  void Clear();

  TBytes Bytes() const;
  size_t Lines() const { return FLines; }
  size_t Size() const { return FSize; }
  bool Empty() const { return FLines == 0; }
  // Bytes allocated (for tests).
  size_t Capacity() const { return FCapacity; }

private:
  void DropOldest();
  // Up to MaxBytes, as far as Needed bytes in all require.
  void Grow(size_t Needed);

  const size_t FMaxLines;
  const size_t FMaxBytes;
  const size_t FInitialBytes;
  std::unique_ptr<char[]> FRing;
  size_t FCapacity = 0;
  size_t FStart = 0;
  size_t FSize = 0;
  size_t FLines = 0;
};

} // namespace corvalin
