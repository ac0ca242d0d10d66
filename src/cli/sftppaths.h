// How the SFTP view names things: SFTP paths and dotted configuration paths,
// the names of the dump files, and the long names of a listing. Pure text
// functions; the paths come from the client and are read only inside their
// length.
//
// Paths. "/" (also "." and "") is the configuration's root; /A/B is the
// dotted path A.B. Items are separated by "/", and outside double quotes
// also by blanks and control bytes; a double-quoted item keeps them (a
// doubled quote stands for one). Empty items and "." are skipped, ".." drops
// itself and the item before it (never above the root).
//
// Files. In the root: Prefix + "_config_" + stamp + ".bin" and
// Prefix + "_config.bin"; in any other directory: Prefix + "_object_" +
// name + "_" + stamp + ".bin" and Prefix + "_object_" + name + ".bin", where
// name is the class name of the directory's object without its first letter,
// in lower case, and stamp the time of the last save as 2024-03-05_141502.
#pragma once

#include "foundation/datetime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Paths longer than this name nothing.
inline constexpr size_t MaxSFTPPathLength = 4096;

// The items of an SFTP path after the rules above.
std::vector<std::string> SplitSFTPPath(std::string_view Path);
std::string SFTPPathToConfigPath(std::string_view Path);
std::string ConfigPathToSFTPPath(std::string_view Path);

// TTunnelList gives "tunnellist" (the file name part) or "TUNNELLIST" (the
// root tag of an object dump).
std::string SFTPObjectName(std::string_view ClassName);
std::string SFTPObjectTag(std::string_view ClassName);

enum TSFTPFileKind
{
  // The name holds neither "_config" nor "_object".
  fkNone,
  // It holds one of them, but not after this view's prefix.
  fkForeign,
  fkConfig,
  fkObject,
};

// What a file name of the view is, for the view's prefix.
TSFTPFileKind ClassifySFTPFileName(std::string_view Name, std::string_view Prefix);

// The two names of a directory's pair of files; ObjectName empty for the
// root's configuration files.
std::string SFTPStampedFileName(std::string_view Prefix, std::string_view ObjectName, std::string_view Stamp);
std::string SFTPPlainFileName(std::string_view Prefix, std::string_view ObjectName);

// Whether Time lies on or after the day six months before Today (future
// times count as recent).
bool IsRecentFileTime(TDateTime Time, TDateTime Today);

// The "ls -l" line of an entry: "drwxrwxrwx   1 user     group    " or
// "-rw-rw-rw-   1 user     group    ", the size as "%8d ", the month, the day
// as " %2d ", then "HH:MM " for a recent time or " YYYY " otherwise, and the
// name. Both times are local.
std::string SFTPLongName(std::string_view Name, bool Directory, uint64_t Size, TDateTime Time, TDateTime Now);

} // namespace corvalin
