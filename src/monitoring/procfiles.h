// Bounded reading of the kernel's small text files (/proc, /sys): never more
// than the caller's limit, never a wait on a file that is not a regular one
// (a FIFO planted under the name reads as empty), no exception.
#pragma once

#include "monitoring/procparsers.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

inline constexpr const char* DefaultProcRoot = "/proc";

// Up to MaxBytes of Path into Text; false (Text empty) when it cannot be
// opened or read. A file longer than MaxBytes gives its first MaxBytes.
bool ReadKernelFile(const std::string& Path, std::string& Text, size_t MaxBytes);

// "<ProcRoot>/<Pid>/<Name>": one read of at most Size bytes into Buffer; the
// byte count, or -1 when the file cannot be opened or read.
int32_t ReadProcFile(const std::string& ProcRoot, int32_t Pid, const std::string& Name, char* Buffer,
                     size_t Size);
// The same into a 16000-byte buffer, as text; empty on -1.
std::string ReadProcFileText(int32_t Pid, const std::string& Name,
                             const std::string& ProcRoot = DefaultProcRoot);

// /proc/<Pid>/stat parsed; false when it cannot be read or parsed.
bool ReadProcStat(int32_t Pid, TProcStat& Stat, const std::string& ProcRoot = DefaultProcRoot);

} // namespace corvalin
