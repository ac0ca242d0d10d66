#include "httpserver/webrootfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace corvalin
{

namespace
{

bool AcceptableSegment(std::string_view Segment)
{
  return Segment != "." && Segment != ".." && Segment.find('\\') == std::string_view::npos &&
         Segment.find('\0') == std::string_view::npos;
}

// Segment of the directory Parent, opened only when it is a directory or a
// regular file (looked at first without following a link, then opened
// without following one and checked to be the same entry, so a swap in
// between is refused).
TWebRootEntry OpenSegment(int Parent, const std::string& Segment, bool Last, TUniqueDescriptor& Out,
                          struct stat& Status)
{
  struct stat Seen
  {
  };
  if (::fstatat(Parent, Segment.c_str(), &Seen, AT_SYMLINK_NOFOLLOW) != 0)
    return weNone;
  const bool Directory = S_ISDIR(Seen.st_mode);
  if (!Directory && (!Last || !S_ISREG(Seen.st_mode)))
    return weNone;
  const int Flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (Directory ? O_DIRECTORY : 0);
  TUniqueDescriptor Opened(::openat(Parent, Segment.c_str(), Flags));
  if (!Opened.Valid() || ::fstat(Opened.Get(), &Status) != 0 || Status.st_ino != Seen.st_ino ||
      Status.st_dev != Seen.st_dev || (Status.st_mode & S_IFMT) != (Seen.st_mode & S_IFMT))
    return weNone;
  if (!Directory)
  {
    // Reads of a regular file never block; the flag only kept the open
    // itself from waiting.
    const int Now = ::fcntl(Opened.Get(), F_GETFL);
    if (Now >= 0)
      ::fcntl(Opened.Get(), F_SETFL, Now & ~O_NONBLOCK);
  }
  Out = std::move(Opened);
  return Directory ? weDirectory : weFile;
}

} // namespace

TWebRootEntry OpenBelowWebRoot(int RootDescriptor, std::string_view RelativePath,
                               TUniqueDescriptor& Descriptor, struct stat& Status)
{
  if (RootDescriptor < 0)
    return weNone;
  TUniqueDescriptor Current(::fcntl(RootDescriptor, F_DUPFD_CLOEXEC, 0));
  if (!Current.Valid() || ::fstat(Current.Get(), &Status) != 0)
    return weNone;
  TWebRootEntry Kind = weDirectory;
  size_t Start = 0;
  while (Start <= RelativePath.size())
  {
    size_t End = RelativePath.find('/', Start);
    if (End == std::string_view::npos)
      End = RelativePath.size();
    const std::string_view Segment = RelativePath.substr(Start, End - Start);
    Start = End + 1;
    if (Segment.empty())
      continue;
    if (!AcceptableSegment(Segment) || Kind != weDirectory)
      return weNone;
    const bool Last = RelativePath.find_first_not_of('/', End) == std::string_view::npos;
    TUniqueDescriptor Next;
    Kind = OpenSegment(Current.Get(), std::string(Segment), Last, Next, Status);
    if (Kind == weNone)
      return weNone;
    Current = std::move(Next);
  }
  Descriptor = std::move(Current);
  return Kind;
}

} // namespace corvalin
