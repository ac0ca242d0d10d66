// Names of the time zones the system's zone database offers, for the time
// zone setting's choice list.
#pragma once

#include <string>
#include <vector>

namespace corvalin
{

inline constexpr const char* ZoneInfoDirectory = "/usr/share/zoneinfo/";

// Appends, in directory order, every zone file at the top of the database and
// every file one directory down as "Dir/File"; deeper levels and the database's
// index files are left out. True when the walk ended normally, including when
// the database does not exist; false when a read failed part-way, with the
// names found so far left in List. The database is only read.
bool ListTimeZoneNames(std::vector<std::string>& List, const std::string& Directory = ZoneInfoDirectory);

} // namespace corvalin
