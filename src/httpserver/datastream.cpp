/*
 * Implements the seekable byte streams over a string and over a file descriptor. Both keep their
 * own position, which Seek confines to 0..Size and Read and Write advance by the bytes moved. The
 * file stream passes that position to pread and pwrite, so the descriptor's own offset is neither
 * used nor changed.
 */
#include "httpserver/datastream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

bool TMemoryStream::Seek(int64_t Position)
{
  if (Position < 0 || Position > Size())
    return false;
  FPosition = Position;
  return true;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count)
{
  if (Count < 0)
    return -1;
  // Seek and Write never leave FPosition beyond the end, so the difference is at least 0.
  const int64_t Take = std::min(Count, Size() - FPosition);
  if (Take > 0)
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(Take));
  FPosition += std::max<int64_t>(Take, 0);
  return std::max<int64_t>(Take, 0);
}

bool TMemoryStream::Write(const void* Buffer, int64_t Count)
{
  if (Count < 0)
    return false;
  const auto* Bytes = static_cast<const char*>(Buffer);
  // Bytes up to the old end are overwritten and the rest appended: "XYZ" written at position 4 of
  // "abcdef" replaces "ef", appends "Z" and leaves the position at 7.
  const int64_t Overlap = std::min(Count, Size() - FPosition);
  if (Overlap > 0)
    std::memcpy(FData.data() + FPosition, Bytes, static_cast<size_t>(Overlap));
  if (Count > Overlap)
    FData.append(Bytes + Overlap, static_cast<size_t>(Count - Overlap));
  FPosition += Count;
  return true;
}

TFileStream::TFileStream(TUniqueDescriptor Descriptor, std::string FileName)
    : FDescriptor(std::move(Descriptor)), FFileName(std::move(FileName))
{
}

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& FileName)
{
  // The descriptor is read-only, so writing bytes through a stream made here returns false.
  TUniqueDescriptor Descriptor(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Descriptor.Valid())
    return nullptr;
  return std::make_unique<TFileStream>(std::move(Descriptor), FileName);
}

int64_t TFileStream::Size() const
{
  struct stat Info;
  // On failure the size counts as 0, which leaves 0 as the only position Seek accepts.
  if (::fstat(FDescriptor.Get(), &Info) != 0)
    return 0;
  return static_cast<int64_t>(Info.st_size);
}

bool TFileStream::Seek(int64_t Position)
{
  if (Position < 0 || Position > Size())
    return false;
  FPosition = Position;
  return true;
}

int64_t TFileStream::Read(void* Buffer, int64_t Count)
{
  if (Count < 0)
    return -1;
  for (;;)
  {
    const ssize_t Got = ::pread(FDescriptor.Get(), Buffer, static_cast<size_t>(Count), FPosition);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      return -1;
    FPosition += Got;
    return Got;
  }
}

bool TFileStream::Write(const void* Buffer, int64_t Count)
{
  if (Count < 0)
    return false;
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  int64_t Done = 0;
  while (Done < Count)
  {
    const ssize_t Put =
        ::pwrite(FDescriptor.Get(), Bytes + Done, static_cast<size_t>(Count - Done), FPosition);
    if (Put < 0 && errno == EINTR)
      continue;
    // A result of 0 also ends the loop, which would otherwise spin without progress. Bytes written
    // before a failure stay written, and FPosition stands behind them.
    if (Put <= 0)
      return false;
    Done += Put;
    FPosition += Put;
  }
  return true;
}

} // namespace corvalin
