// Opening a file of a web root from disk without ever leaving it: the path
// is walked one segment at a time from the web root's directory descriptor,
// no segment may be a symbolic link, ".", ".." or hold a "\", and only a
// regular file or a directory is ever opened (a FIFO, socket or device in
// the web root is looked at, never opened, so opening one cannot block or
// reach a driver).
#pragma once

#include "foundation/uniquedescriptor.h"

#include <sys/stat.h>

#include <string_view>

namespace corvalin
{

enum TWebRootEntry : uint8_t
{
  weNone,      // missing, refused or no regular file
  weFile,      // Descriptor: the file, opened for reading
  weDirectory, // Descriptor: the directory
};

// RelativePath: decoded, "/"-separated, below the root (a leading "/" and
// doubled separators are ignored); the empty path is the root itself.
// Status holds the opened entry's.
TWebRootEntry OpenBelowWebRoot(int RootDescriptor, std::string_view RelativePath,
                               TUniqueDescriptor& Descriptor, struct stat& Status);

} // namespace corvalin
