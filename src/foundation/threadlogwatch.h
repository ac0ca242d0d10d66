// What the calling thread itself logs at Error or more severe while a watch
// lives on it. A caller that hands a value to code which refuses by logging
// (a settings setter) learns from it that, and why, the value was refused,
// without that code knowing who called it. Watches nest: the innermost one
// sees the lines, the one around it sees them again after it ended only if
// they are logged again. Only the last line is kept, cut to MaxLineLength.
#pragma once

#include "foundation/logseverity.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TThreadLogWatch
{
public:
  static constexpr size_t MaxLineLength = 1024;

  TThreadLogWatch();
  ~TThreadLogWatch();
  TThreadLogWatch(const TThreadLogWatch&) = delete;
  TThreadLogWatch& operator=(const TThreadLogWatch&) = delete;

  int32_t Count() const { return FCount; }
  bool Seen() const { return FCount > 0; }
  const std::string& LastLine() const { return FLastLine; }

  // Called by Log for every line of the calling thread.
  static void Note(TLogSeverity Severity, std::string_view Message);

private:
  TThreadLogWatch* FOuter;
  std::string FLastLine;
  int32_t FCount = 0;
};

} // namespace corvalin
