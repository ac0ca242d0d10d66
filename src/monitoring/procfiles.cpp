#include "monitoring/procfiles.h"

#include "foundation/uniquedescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace corvalin
{

namespace
{

constexpr size_t ProcFileTextSize = 16000;

int OpenForReading(const std::string& Path)
{
  // Non-blocking: opening a FIFO must not wait for a writer.
  return ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

} // namespace

bool ReadKernelFile(const std::string& Path, std::string& Text, size_t MaxBytes)
{
  Text.clear();
  TUniqueDescriptor File(OpenForReading(Path));
  if (!File.Valid())
    return false;
  // Files under /proc give their text in pieces: read until the end or the
  // limit, holding only what came (the limits are far above real files).
  char Piece[4096];
  while (Text.size() < MaxBytes)
  {
    const ssize_t Got = ::read(File.Get(), Piece, std::min(sizeof Piece, MaxBytes - Text.size()));
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0 && Text.empty() && errno != EAGAIN)
      return false;
    if (Got <= 0)
      break;
    Text.append(Piece, static_cast<size_t>(Got));
  }
  return true;
}

int32_t ReadProcFile(const std::string& ProcRoot, int32_t Pid, const std::string& Name, char* Buffer,
                     size_t Size)
{
  const std::string Path = ProcRoot + "/" + std::to_string(Pid) + "/" + Name;
  TUniqueDescriptor File(OpenForReading(Path));
  if (!File.Valid())
    return -1;
  ssize_t Got;
  do
    Got = ::read(File.Get(), Buffer, Size);
  while (Got < 0 && errno == EINTR);
  return Got < 0 ? -1 : static_cast<int32_t>(Got);
}

std::string ReadProcFileText(int32_t Pid, const std::string& Name, const std::string& ProcRoot)
{
  std::vector<char> Buffer(ProcFileTextSize);
  const int32_t Got = ReadProcFile(ProcRoot, Pid, Name, Buffer.data(), Buffer.size());
  return Got <= 0 ? std::string() : std::string(Buffer.data(), static_cast<size_t>(Got));
}

bool ReadProcStat(int32_t Pid, TProcStat& Stat, const std::string& ProcRoot)
{
  const std::string Text = ReadProcFileText(Pid, "stat", ProcRoot);
  return !Text.empty() && ParseProcStat(Text, Stat);
}

} // namespace corvalin
