/*
 * Fills the list of zones once at construction and turns later choices into a new target of the
 * local time link. SetValue lets the base class store the value, then calls Apply, which runs ln
 * and mv as programs. A failure there is only logged: the chosen value stays, even though the link
 * does not match it.
 */
#include "appliance/timezonesettings.h"

#include "config/configurable.h"
#include "config/propertytable.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"
#include "foundation/timezonenames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace corvalin
{

namespace
{

// The link's target now, empty when it is no link.
std::string ReadLink(const std::string& Path)
{
  // readlink writes no terminator, so the string is built from the returned length.
  char Buffer[256];
  const ssize_t Length = readlink(Path.c_str(), Buffer, sizeof(Buffer) - 1);
  return Length <= 0 ? std::string() : std::string(Buffer, size_t(Length));
}

bool IsRegularFile(const std::string& Path)
{
  // stat follows links, so a zone name that is itself a link to a zone file counts as regular.
  struct stat Info
  {
  };
  return stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

// Database names only: no way up or out of the zone directory.
bool IsPlainZoneName(const std::string& Zone)
{
  if (Zone.empty() || Zone.front() == '/' || Zone.find("..") != std::string::npos)
    return false;
  for (char C : Zone)
    if (!(isalnum(static_cast<unsigned char>(C)) || C == '/' || C == '_' || C == '-' || C == '+' || C == '.'))
      return false;
  return true;
}

} // namespace

const TPropertyTable& TTimeZoneEnumeration::ClassProperties()
{
  return InheritedPropertyTable<TTimeZoneEnumeration, TVirtualStringEnumeration>("TTimeZoneEnumeration");
}

TTimeZoneEnumeration::TTimeZoneEnumeration(TConfigurableBase* Owner, TTimeZonePaths Paths)
    : TVirtualStringEnumeration(FZones), FOwner(nullptr), FPaths(std::move(Paths))
{
  std::vector<std::string> Names;
  ListTimeZoneNames(Names, FPaths.ZoneDirectory);
  // Without a database the default stays the one choice: nothing else
  // could be applied anyway.
  if (Names.empty())
    Names.push_back(DefaultZone);
  for (const std::string& Name : Names)
    if (IsPlainZoneName(Name))
      FZones.Add(Name);
  SetText(DefaultZone);
  // Set last: while FOwner is null, a SetValue reached through the SetText above reports no
  // change.
  FOwner = Owner;
}

void TTimeZoneEnumeration::SetValue(TVirtualEntry Value)
{
  // The old value must be read before the base class overwrites it.
  std::string Before;
  const bool WasListed = ValueToText(GetValue(), Before);
  const TVirtualEntry Old = GetValue();
  TVirtualStringEnumeration::SetValue(Value);
  std::string Zone;
  // Choosing the same zone again still calls Apply, which retries a link that could not be changed
  // before; the owner hears only of a different value.
  if (FPaths.Apply && WasListed && ValueToText(Value, Zone))
    Apply(Zone);
  if (FOwner != nullptr && Old != Value)
    FOwner->Changed(false);
}

void TTimeZoneEnumeration::Apply(const std::string& Zone)
{
  const std::string Target = FPaths.ZoneDirectory + Zone;
  // This compares the link's text, so a relative link to the same file counts as different and is
  // rewritten.
  if (ReadLink(FPaths.LocalTimeLink) == Target)
    return;
  const std::string Fresh = FPaths.LocalTimeLink + ".new";
  // The chain stops at the first failure, so mv runs only after ln has made the new link.
  const bool Done = IsPlainZoneName(Zone) && IsRegularFile(Target) &&
                    RunProgramOk({"ln", "-sfn", Target, Fresh}) &&
                    RunProgramOk({"mv", "-Tf", Fresh, FPaths.LocalTimeLink});
  if (Done)
    Log(lsNotice, "Timezone got changed to " + Zone + ", will become effective on next router reboot");
  else
    Log(lsError, "Error changing timezone to " + Zone);
}

} // namespace corvalin
