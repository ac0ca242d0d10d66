// A string list property whose every line passes a check, whichever road it
// comes in by: the loader's LINE elements, a text the user interfaces or the
// command line assign, a single added line. Lines that fail are dropped with
// an Error line; the list never grows past its maximum count. The lines end
// up in files read by root daemons, so nothing that could break out of a
// line (blanks, quotes, braces, semicolons, line breaks) gets in.
#pragma once

#include "config/stringlist.h"
#include "foundation/validatedstringlist.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

class TValidatedStrings : public TStrings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Mode as TValidatedStringList's (0 addresses, 1 host names, 2 either);
  // Name only words the Error line of a refused line.
  TValidatedStrings(uint8_t Mode, int32_t MaxCount, std::string Name);

  int32_t GetCount() const override { return FLines.Count(); }
  std::string Get(int32_t Index) const override;
  // -1 when the line was refused or the list is full.
  int32_t Add(const std::string& Text) override;
  void Insert(int32_t Index, const std::string& Text) override;
  void Delete(int32_t Index) override { FLines.Delete(Index); }
  void Clear() override { FLines.Clear(); }

  const std::vector<std::string>& Lines() const { return FLines.Lines(); }
  int32_t MaxCount() const { return FMaxCount; }

private:
  bool Admit(const std::string& Text) const;

  TValidatedStringList FLines;
  int32_t FMaxCount;
  std::string FName;
};

// Text with every control character and every byte above 0x7E shown as "?",
// cut to 64 characters: user text quoted in a log line cannot forge lines.
std::string TextForLog(const std::string& Text);

} // namespace corvalin
