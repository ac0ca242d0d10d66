/*
 * Builds a byte ring whose memory is mapped twice in a row, so that a window running past the end
 * continues at the start without being split. Construction rounds the size, creates a temporary
 * shared memory object, or a file where access to shared memory is denied, and maps it. The name
 * goes once the mappings exist, since these keep the memory alive. Afterwards the read and write
 * windows are plain pointers into the first view.
 */
#include "foundation/magicringbuffer.h"

#include "foundation/uniquedescriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace corvalin
{

namespace
{

std::atomic<TShmOpenFunction> ShmOpenFunction{&shm_open};

// Error comes by value, so building the message cannot change the code it reports.
[[noreturn]] void RaiseSystemError(const char* What, int Error)
{
  throw std::runtime_error(std::string(What) + std::system_category().message(Error));
}

// The name of the shared memory object (or of the fallback file) exists only
// while the ring is being built; whatever happens, it is gone afterwards.
class TTemporaryName
{
public:
  TTemporaryName() = default;
  ~TTemporaryName() { Remove(); }
  TTemporaryName(const TTemporaryName&) = delete;
  TTemporaryName& operator=(const TTemporaryName&) = delete;

  void Set(std::string Name, bool IsFile)
  {
    FName = std::move(Name);
    FIsFile = IsFile;
  }
  // Clearing the name makes a second call do nothing.
  void Remove()
  {
    if (FName.empty())
      return;
    if (FIsFile)
      ::unlink(FName.c_str());
    else
      ::shm_unlink(FName.c_str());
    FName.clear();
  }

private:
  std::string FName;
  bool FIsFile = false;
};

// Unmaps on every path out of the constructor that does not hand it over.
class TMappingGuard
{
public:
  TMappingGuard(void* Address, size_t Length) : FAddress(Address), FLength(Length) {}
  ~TMappingGuard()
  {
    if (FAddress != nullptr)
      ::munmap(FAddress, FLength);
  }
  TMappingGuard(const TMappingGuard&) = delete;
  TMappingGuard& operator=(const TMappingGuard&) = delete;
  // Leaves null behind, so the destructor keeps its hands off the mapping.
  void* Release() { return std::exchange(FAddress, nullptr); }

private:
  void* FAddress;
  size_t FLength;
};

// Gives the smallest power-of-two multiple of the page size that holds Size: with 4096-byte pages
// 5000 becomes 8192, and 0 becomes one page. Mapping needs whole pages, and the index mask needs a
// power of two. Above 2^31 the doubling would wrap to 0 and never end, hence the limit.
uint32_t RoundedSize(uint32_t Size)
{
  const uint32_t pageSize = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  if (Size > (1u << 31))
    throw std::length_error("Ring buffer size above 2 GiB");
  uint32_t rounded = pageSize;
  while (rounded < Size)
    rounded <<= 1;
  return rounded;
}

std::string UniqueName(std::string_view ClassName, const void* Object, int Attempt)
{
  char address[17];
  std::snprintf(address, sizeof(address), "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Object)));
  std::string name(ClassName);
  name += '-';
  name += address;
  // The address alone may repeat in another process that builds a ring at
  // the same moment; a clash then takes the next suffix instead of failing.
  if (Attempt > 0)
    name += '-' + std::to_string(Attempt);
  return name;
}

// Opens a new, unnamed-after-use object of 2 x Size bytes and maps it twice.
uint8_t* CreateDoubleMapping(std::string_view ClassName, const void* Object, uint32_t Size)
{
  const char* tmpDir = std::getenv("TMPDIR");
  const std::string directory = tmpDir != nullptr ? tmpDir : "/var/tmp";
  // O_EXCL turns a name clash into EEXIST; without it two rings could share the same memory.
  const int flags = O_RDWR | O_CREAT | O_EXCL;
  constexpr int MaxAttempts = 16;

  TTemporaryName name;
  TUniqueDescriptor fd;
  bool useFile = false;
  for (int attempt = 0; attempt < MaxAttempts && !fd.Valid(); ++attempt)
  {
    const std::string unique = UniqueName(ClassName, Object, attempt);
    if (!useFile)
    {
      const std::string shmName = "/" + unique;
      fd.Reset(ShmOpenFunction.load(std::memory_order_relaxed)(shmName.c_str(), flags, 0600));
      if (fd.Valid())
      {
        name.Set(shmName, false);
        break;
      }
      // Access denied switches to files for this attempt and all later ones; a clash only moves on
      // to the next suffix.
      if (errno == EACCES)
        useFile = true;
      else if (errno != EEXIST)
        RaiseSystemError("Failed to create shared memory segment: ", errno);
    }
    if (useFile)
    {
      const std::string path = directory + "/" + unique;
      fd.Reset(::open(path.c_str(), flags | O_CLOEXEC, 0600));
      if (fd.Valid())
      {
        name.Set(path, true);
        break;
      }
      if (errno != EEXIST)
        RaiseSystemError("Failed to create shared memory segment: ", errno);
    }
  }
  if (!fd.Valid())
    RaiseSystemError("Failed to create shared memory segment: ", EEXIST);

  const size_t length = size_t(Size) * 2;
  if (::ftruncate(fd.Get(), static_cast<off_t>(length)) != 0)
    RaiseSystemError("Failed to set shared memory segment size: ", errno);

  // Mapping the double length first reserves one contiguous range, so MAP_FIXED below replaces
  // only pages that belong to this ring.
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (mapping == MAP_FAILED)
    RaiseSystemError("Failed to map shared memory segment: ", errno);
  TMappingGuard guard(mapping, length);
  uint8_t* second = static_cast<uint8_t*>(mapping) + Size;
  // Offset 0 again: the address Size + k shows byte k. In a 4096-byte ring, 200 bytes from index
  // 4000 end in bytes 0 to 103.
  if (::mmap(second, Size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd.Get(), 0) == MAP_FAILED)
    RaiseSystemError("Failed to map shared memory segment: ", errno);
  return static_cast<uint8_t*>(guard.Release());
}

} // namespace

TShmOpenFunction SetMagicRingBufferShmOpen(TShmOpenFunction Function)
{
  return ShmOpenFunction.exchange(Function != nullptr ? Function : &shm_open, std::memory_order_relaxed);
}

TMagicRingBuffer::TMagicRingBuffer(uint32_t Size, uint32_t Window, uint32_t StartPosition)
    : TMagicRingBuffer("TMagicRingBuffer", Size, Window, StartPosition)
{
}

TMagicRingBuffer::TMagicRingBuffer(std::string_view ClassName, uint32_t Size, uint32_t Window,
                                   uint32_t StartPosition)
    : FSize(RoundedSize(Size)), FMask(FSize - 1), FWindow(Window < Size ? Window : Size),
      FStartPosition(StartPosition & FMask)
{
  FReadIndex = FWriteIndex = FStartPosition;
  FMemory = CreateDoubleMapping(ClassName, this, FSize);
}

// The two views are adjacent, so one call unmaps both.
TMagicRingBuffer::~TMagicRingBuffer()
{
  ::munmap(FMemory, size_t(FSize) * 2);
}

uint32_t TMagicRingBuffer::GetReadWindow(uint8_t*& Pointer) const
{
  const uint32_t held = Count();
  if (held == 0)
  {
    Pointer = nullptr;
    return 0;
  }
  Pointer = FMemory + FReadIndex;
  return held < FWindow ? held : FWindow;
}

// Offers a full window or nothing. The strict comparison keeps at least one byte free after a
// whole window is written: with 4096 bytes and a window of 1024, holding 3071 still yields a
// window, 3072 does not.
uint32_t TMagicRingBuffer::GetWriteWindow(uint8_t*& Pointer) const
{
  if (FSize - Count() > FWindow)
  {
    Pointer = FMemory + FWriteIndex;
    return FWindow;
  }
  Pointer = nullptr;
  return 0;
}

} // namespace corvalin
