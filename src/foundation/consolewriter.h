// The daemon's standard output as the logging thread writes it: the lines it
// has ready go out together, one system call for as many whole lines as fit
// in PIPE_BUF bytes. A pipe takes a write of at most PIPE_BUF bytes whole, so
// the commands' children that share the descriptor cannot cut into a line,
// as they could not when every line had a write of its own.
//
// A short write leaves the rest pending, to the byte: the next write starts
// exactly there, and only this writer's lines follow it. Where the
// descriptor refuses (a full non-blocking pipe, an error) the bytes stay
// pending for the next flush; a line that then finds no room is given up
// whole and counted, never written in part. Not thread-safe: the log calls
// it under its output lock.
#pragma once

#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvalin
{

class TConsoleWriter
{
public:
  // At most this many bytes in one system call.
  static constexpr size_t ByteBudget = PIPE_BUF;
  // write(2), replaceable so that tests make short writes and refusals.
  using TWriteRoutine = ssize_t (*)(int Descriptor, const void* Data, size_t Size);

  explicit TConsoleWriter(int Descriptor = STDOUT_FILENO, TWriteRoutine Write = ::write);
  TConsoleWriter(const TConsoleWriter&) = delete;
  TConsoleWriter& operator=(const TConsoleWriter&) = delete;

  // Queues Line and a line feed. When they do not fit beside what is
  // pending, that goes out first; a line longer than the budget is cut to it.
  void Append(std::string_view Line);
  // Writes every pending byte, resuming after short writes and signals.
  // False when the descriptor refused some: they stay pending.
  bool Flush();

  size_t PendingBytes() const { return FEnd - FStart; }
  // Lines given up because the descriptor kept refusing.
  uint64_t LostLines() const { return FLost; }
  int Descriptor() const { return FDescriptor; }

private:
  int FDescriptor;
  TWriteRoutine FWrite;
  // Pending bytes are FBuffer[FStart, FEnd): written from the front, appended
  // at the back, moved to the front only when a line needs the room.
  size_t FStart = 0;
  size_t FEnd = 0;
  uint64_t FLost = 0;
  char FBuffer[ByteBudget];
};

} // namespace corvalin
