// What serves the requests of one SFTP channel (sftpsubsystem.h runs the
// protocol and calls these operations on its own thread). The records of open
// files and directories belong to the channel's session, which keeps each
// one from its open to its close: an operation gets the record for the
// length of the call and never frees it, whatever failed.
#pragma once

#include "cli/sftppackets.h"
#include "foundation/datetime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TSSHServerThread;

struct TSFTPStatus
{
  uint32_t Code = fxOK;
  std::string Comment;

  bool OK() const { return Code == fxOK; }
  static TSFTPStatus Fail(uint32_t Code, std::string Comment) { return {Code, std::move(Comment)}; }
};

// One open file. Content is the file as it was at the open; the view's
// files share one copy until a write makes the record's own.
struct TSFTPFileInfo
{
  // The last item of the path, and the path as the client sent it.
  std::string Name;
  std::string Path;
  uint64_t Size = 0;
  // When the content was saved (local time).
  TDateTime Time = 0;
  std::shared_ptr<const std::string> Content;
  // Where the last read or write ended; at the end after the open.
  uint64_t Position = 0;
  // A write failed: the content is dropped and the record serves nothing
  // more until it is closed.
  bool Dropped = false;
};

// One open directory: its entries, taken whole at the open.
struct TSFTPListing
{
  std::string Path;
  std::vector<TSFTPNameEntry> Entries;
  size_t Next = 0;
};

class TSSHSFTPServerHandler
{
public:
  // Owner: the connection whose channel this serves (may be none in tests).
  TSSHSFTPServerHandler(TSSHServerThread* Owner, std::string LogPrefix)
      : FOwner(Owner), FLogPrefix(std::move(LogPrefix))
  {
  }
  virtual ~TSSHSFTPServerHandler() = default;
  TSSHSFTPServerHandler(const TSSHSFTPServerHandler&) = delete;
  TSSHSFTPServerHandler& operator=(const TSSHSFTPServerHandler&) = delete;

  TSSHServerThread* Owner() const { return FOwner; }
  const std::string& LogPrefix() const { return FLogPrefix; }

  // The session speaks Version.
  virtual void Open(uint32_t Version) = 0;
  // A directory's entries into Listing; the session hands them out in
  // batches and drops the listing at the close.
  virtual TSFTPStatus FindFirst(const std::string& Path, TSFTPListing& Listing) = 0;
  virtual TSFTPStatus OpenFile(const std::string& Path, uint32_t Modes, TSFTPFileInfo& File,
                               TSFTPAttributes& Attributes) = 0;
  // Data points into the record's content, valid while the record lives.
  virtual TSFTPStatus ReadFile(TSFTPFileInfo& File, uint64_t Offset, uint32_t Count,
                               std::string_view& Data) = 0;
  virtual TSFTPStatus WriteFile(TSFTPFileInfo& File, uint64_t Offset, std::string_view Data) = 0;
  virtual void CloseHandle(TSFTPFileInfo& File) = 0;
  virtual TSFTPStatus RequestAttributes(const std::string& Path, TSFTPAttributes& Attributes) = 0;
  virtual TSFTPStatus RequestAttributes2(TSFTPFileInfo& File, TSFTPAttributes& Attributes) = 0;
  virtual TSFTPStatus RequestAbsolutePath(const std::string& Path, std::string& Absolute) = 0;
  virtual std::string RequestHomeDirectory() = 0;
  // Every request that would change the tree (remove, rename, make or
  // remove a directory, set attributes, links) and every one the view does
  // not serve (reading links, extensions), by its packet type.
  virtual TSFTPStatus Unserved(uint8_t RequestType) = 0;

private:
  TSSHServerThread* const FOwner;
  const std::string FLogPrefix;
};

} // namespace corvalin
