// The router's time zone: a choice out of the zone database's names, applied
// by pointing the local time link at the zone's file.
//
// A name is applied only when it is one of the database's names and its file
// is a regular file there, so nothing a user types reaches a command. The
// link is made beside the old one and renamed over it, so the system never
// sees a missing or half-made link.
#pragma once

#include "config/stringlist.h"
#include "config/virtualstring.h"

#include <string>

namespace corvalin
{

class TConfigurableBase;

struct TTimeZonePaths
{
  std::string ZoneDirectory = "/usr/share/zoneinfo/"; // ends with "/"
  std::string LocalTimeLink = "/etc/localtime";
  // Whether a choice is applied at all (the daemon's); without it the value
  // is only held.
  bool Apply = false;
};

class TTimeZoneEnumeration : public TVirtualStringEnumeration
{
public:
  static constexpr const char* DefaultZone = "Europe/Berlin";

  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The choices are read from the zone directory once; Owner (may be null)
  // is told of every change. Starts at DefaultZone without applying it.
  explicit TTimeZoneEnumeration(TConfigurableBase* Owner, TTimeZonePaths Paths = {});

  // Stores the value; applies it when the value before was a listed zone
  // (so the start value is never applied, every later valid choice is).
  void SetValue(TVirtualEntry Value) override;

  const TTimeZonePaths& Paths() const { return FPaths; }

private:
  void Apply(const std::string& Zone);

  TConfigurableBase* FOwner;
  TTimeZonePaths FPaths;
  TStringList FZones;
};

} // namespace corvalin
