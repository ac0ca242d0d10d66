// Whole-buffer writes on a file descriptor, the way every file the daemon
// writes by hand (log, log copy, /proc values, the SysRq trigger) needs them.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvalin
{

// Writes all Size bytes, resuming after signals and short writes. False with
// errno set when the descriptor refused a byte.
bool WriteAll(int Fd, const void* Data, size_t Size);
inline bool WriteAll(int Fd, std::string_view Text)
{
  return WriteAll(Fd, Text.data(), Text.size());
}

} // namespace corvalin
