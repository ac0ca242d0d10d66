/*
 * Implements stream defaults, a memory stream and a file stream over a POSIX descriptor.
 * ReadBuffer and WriteBuffer turn a short count from the virtual Read and Write into an exception,
 * so callers that need exact sizes have no count to check. The memory stream keeps its own
 * position, while the file stream relies on the kernel's file offset.
 */
#include "foundation/streams.h"

#include "foundation/descriptorio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace corvalin
{

int64_t TStream::Write(const void*, int64_t)
{
  throw EStreamError("Write not implemented");
}

int64_t TStream::Seek(int64_t, TSeekOrigin)
{
  throw EStreamError("Seek not implemented");
}

int64_t TStream::Size()
{
  // The position is saved first because measuring moves it. If the second or third Seek throws,
  // the stream is not put back.
  const int64_t Here = Seek(0, soCurrent);
  const int64_t End = Seek(0, soEnd);
  Seek(Here, soBeginning);
  return End;
}

void TStream::SetSize(int64_t)
{
  throw EStreamError("SetSize not implemented");
}

void TStream::ReadBuffer(void* Buffer, int64_t Count)
{
  // A Count of 0 or below returns without calling Read, so Buffer is not touched.
  if (Count > 0 && Read(Buffer, Count) != Count)
    throw EStreamError("Read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count)
{
  if (Count > 0 && Write(Buffer, Count) != Count)
    throw EStreamError("Write error");
}

namespace
{

// The position Offset from Origin; EStreamError when it lies before the start.
int64_t SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Position, int64_t Size)
{
  int64_t Base = 0;
  if (Origin == soCurrent)
    Base = Position;
  else if (Origin == soEnd)
    Base = Size;
  else if (Origin != soBeginning)
    throw EStreamError("Seek error");
  // The sum is tested before it is formed, as signed overflow is undefined. Base is never
  // negative, so a negative Offset cannot overflow. Position 10 with Offset -11 gives -1 and
  // throws; a target past the end is accepted.
  if ((Offset > 0 && Base > std::numeric_limits<int64_t>::max() - Offset) || Base + Offset < 0)
    throw EStreamError("Seek error");
  return Base + Offset;
}

} // namespace

TMemoryStream::TMemoryStream(std::string Bytes) : FData(Bytes.begin(), Bytes.end()) {}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count)
{
  // The position may lie past the end after a Seek; that reads as end of data.
  if (Count <= 0 || FPosition >= Size())
    return 0;
  const int64_t N = std::min(Count, Size() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count)
{
  if (Count <= 0)
    return 0;
  // Resizing fills a gap with zeros: with 4 bytes held and the position at 10, writing 3 bytes
  // gives a size of 13, and bytes 4 to 9 are 0.
  if (FPosition + Count > Size())
    FData.resize(static_cast<size_t>(FPosition + Count));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  FPosition = SeekTarget(Offset, Origin, FPosition, Size());
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize)
{
  if (NewSize < 0)
    throw EStreamError("SetSize error");
  FData.resize(static_cast<size_t>(NewSize));
  FPosition = std::min(FPosition, NewSize);
}

namespace
{

TUniqueDescriptor OpenOrThrow(const std::string& Path, int Flags, int Mode)
{
  // O_CLOEXEC keeps the descriptor out of programs started with exec. Mode matters only when
  // O_CREAT makes the file, and the umask still applies.
  TUniqueDescriptor Descriptor(::open(Path.c_str(), Flags | O_CLOEXEC, Mode));
  if (!Descriptor.Valid())
    throw EStreamError("Cannot open file " + Path + ": " + std::strerror(errno));
  return Descriptor;
}

} // namespace

TFileStream TFileStream::OpenRead(const std::string& Path)
{
  return TFileStream(OpenOrThrow(Path, O_RDONLY, 0));
}

TFileStream TFileStream::Create(const std::string& Path, int Mode)
{
  return TFileStream(OpenOrThrow(Path, O_WRONLY | O_CREAT | O_TRUNC, Mode));
}

int64_t TFileStream::Read(void* Buffer, int64_t Count)
{
  int64_t Done = 0;
  auto* Out = static_cast<uint8_t*>(Buffer);
  // A single read may deliver less than asked, so the loop runs until Count is reached or read
  // returns 0, the end of the data. An interrupted call is repeated with Done unchanged.
  while (Done < Count)
  {
    const ssize_t N = ::read(FDescriptor.Get(), Out + Done, static_cast<size_t>(Count - Done));
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      throw EStreamError(std::string("Read error: ") + std::strerror(errno));
    if (N == 0)
      break;
    Done += N;
  }
  return Done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count)
{
  if (Count <= 0)
    return 0;
  if (!WriteAll(FDescriptor.Get(), Buffer, static_cast<size_t>(Count)))
    throw EStreamError(std::string("Write error: ") + std::strerror(errno));
  return Count;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  const int Whence = Origin == soCurrent ? SEEK_CUR : Origin == soEnd ? SEEK_END : SEEK_SET;
  const off_t Result = ::lseek(FDescriptor.Get(), Offset, Whence);
  if (Result < 0)
    throw EStreamError("Seek error");
  return Result;
}

int64_t TFileStream::Size()
{
  struct stat Info;
  // Asks for the size without moving the file offset, unlike the base version.
  if (::fstat(FDescriptor.Get(), &Info) != 0)
    throw EStreamError("Seek error");
  return Info.st_size;
}

void TFileStream::SetSize(int64_t NewSize)
{
  // The file offset stays where it was, even past a new, smaller end; TMemoryStream pulls its
  // position back instead.
  if (::ftruncate(FDescriptor.Get(), NewSize) != 0)
    throw EStreamError("SetSize error");
}

} // namespace corvalin
