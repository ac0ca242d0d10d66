// The read-only SFTP view of the configuration (names in sftppaths.h): every
// configuration object the user may read is a directory; the root holds the
// whole configuration as last saved, every other directory its object, each
// as a pair of files (one named with the time of the last save). The files
// are the backups the web tools download without a password of the user's
// own (backupblob.h): whoever holds one can read it, so they are kept as
// secrets.
//
// Rights, as the command line applies them: a directory is listed only to
// users who may read it, and shows the children they may read; its files
// (which hold the whole subtree) only to users who may read every object of
// that subtree, so the whole configuration only to users who may read the
// whole tree. Writes are refused; a file opened for reading and writing
// takes writes into the handle's own copy only (see corvalinsftpconfig.h).
//
// The configuration dump is built again only after a save; object dumps are
// built at each listing, open and attribute request. An open file keeps the
// dump it was opened with; files of equal content share one copy.
#pragma once

#include "cli/sftpserverhandler.h"
#include "foundation/datetime.h"
#include "foundation/logseverity.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TConfigurator;

class TSSHCLISFTPServerHandler : public TSSHSFTPServerHandler
{
public:
  // The objects' walk for the rights of a subtree stops (refusing) here.
  static constexpr size_t MaxSubtreeObjects = 100000;
  // A read gives at most this much.
  static constexpr uint32_t MaxReadCount = 65536;

  TSSHCLISFTPServerHandler(TSSHServerThread* Owner, std::string LogPrefix, TConfigurator& Configurator,
                           std::string UserName);

  const std::string& FilePrefix() const { return FFilePrefix; }
  const std::string& UserName() const { return FUserName; }
  uint32_t Version() const { return FVersion; }

  void Open(uint32_t Version) override;
  TSFTPStatus FindFirst(const std::string& Path, TSFTPListing& Listing) override;
  TSFTPStatus OpenFile(const std::string& Path, uint32_t Modes, TSFTPFileInfo& File,
                       TSFTPAttributes& Attributes) override;
  TSFTPStatus ReadFile(TSFTPFileInfo& File, uint64_t Offset, uint32_t Count, std::string_view& Data) override;
  // Refused here; the product's handler takes writes into open files.
  TSFTPStatus WriteFile(TSFTPFileInfo& File, uint64_t Offset, std::string_view Data) override;
  void CloseHandle(TSFTPFileInfo& File) override;
  TSFTPStatus RequestAttributes(const std::string& Path, TSFTPAttributes& Attributes) override;
  TSFTPStatus RequestAttributes2(TSFTPFileInfo& File, TSFTPAttributes& Attributes) override;
  TSFTPStatus RequestAbsolutePath(const std::string& Path, std::string& Absolute) override;
  std::string RequestHomeDirectory() override;
  TSFTPStatus Unserved(uint8_t RequestType) override;

protected:
  // The first part of every file name, and the content id of configuration
  // dumps; both empty here.
  void SetFilePrefix(std::string Prefix) { FFilePrefix = std::move(Prefix); }
  void SetDumpContentId(std::string Id) { FDumpContentId = std::move(Id); }
  // Open, refused-open and write-failure lines.
  virtual void LogLine(TLogSeverity Severity, const std::string& Text);

private:
  enum TAccess
  {
    acMissing,
    acRefused,
    acGranted,
  };

  // An object of the tree that the view shows as a directory (not a property
  // nor a value held by one).
  bool IsViewDirectory(const std::string& Path);
  TAccess DirectoryAccess(const std::string& Path);
  // May the user read every object from Path down?
  bool MayReadSubtree(const std::string& Path);
  std::shared_ptr<const std::string> RefreshConfigDump();
  // Empty for a path that is no object.
  std::shared_ptr<const std::string> BuildObjectDump(const std::string& Path, std::string& ObjectName);
  // Saved times in local time (what a listing shows) and as Unix seconds.
  TDateTime LastSavedLocal();
  TSFTPAttributes FileAttributes(bool Directory, uint64_t Size, TDateTime LocalTime);
  TSFTPNameEntry Entry(const std::string& Name, bool Directory, uint64_t Size, TDateTime LocalTime);
  std::string Stamp();

  TConfigurator& FConfigurator;
  const std::string FUserName;
  std::string FFilePrefix;
  std::string FDumpContentId;
  uint32_t FVersion = 0;
  std::shared_ptr<const std::string> FConfigDump;
  TDateTime FConfigDumpStamp = 0;
  int32_t FConfigDumpChange = -1;
  // The object dump built last, shared with handles of equal content.
  std::shared_ptr<const std::string> FObjectDump;
};

// Items of the view's texts that other parts compare with.
inline constexpr const char* SFTPNoFiles = "No files";
inline constexpr const char* SFTPNoPermission = "No permission to access this object";

} // namespace corvalin
