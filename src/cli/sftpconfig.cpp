/*
 * Shows the configuration tree as SFTP directories, with generated dumps as files in them. A
 * request's path is turned into a configuration path, DirectoryAccess tells missing from refused,
 * and MayReadSubtree decides whether the dump may be listed, opened or described.
 * RefreshConfigDump supplies the root's file and BuildObjectDump that of any other object. An open
 * handle shares the dump it was opened with, so its bytes stay the same while the configuration
 * moves on; CloseHandle gives that share up.
 */
#include "cli/sftpconfig.h"

#include "cli/sftppaths.h"
#include "cli/sshconnection.h"
#include "config/backupblob.h"
#include "config/configurable.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/stringlist.h"
#include "foundation/datetimetext.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/log.h"
#include "foundation/sha1.h"

#include <algorithm>
#include <cmath>

namespace corvalin
{

namespace
{

constexpr size_t MaxLoggedPath = 256;

bool IsAccessGroupName(const std::string& Name)
{
  return Name == "ADMINGROUPSREAD" || Name == "ADMINGROUPSWRITE";
}

// Days since UnixDateDelta become seconds, rounded to the nearest: 1.5 days give 129600. Earlier
// times and values that are not finite give 0, and times too late for 32 bits give the largest
// value.
uint32_t UnixSeconds(TDateTime UTC)
{
  const double Seconds = std::floor((UTC - UnixDateDelta) * 86400.0 + 0.5);
  return Seconds <= 0 || !std::isfinite(Seconds) ? 0 : static_cast<uint32_t>(std::min(Seconds, 4294967295.0));
}

std::shared_ptr<const std::string> Shared(std::string Text)
{
  return std::make_shared<const std::string>(std::move(Text));
}

// The configuration dump of the last save, shared by every session: each
// SFTP login has a handler of its own, and encoding a large configuration
// again for each one would cost more than serving it. The dump is known by
// the digest of the text it holds, so it is never served for another text.
// Only the latest dump is kept; sessions that ask at once wait for one
// encoding.
struct TSharedConfigDump
{
  TFixedCriticalSection Lock;
  std::string Digest;
  std::string ContentId;
  std::shared_ptr<const std::string> Dump;
};

std::shared_ptr<const std::string> SharedConfigDump(const std::string& Text, const std::string& ContentId)
{
  static TSharedConfigDump Cache;
  // Hashed before the lock is taken, so other sessions do not wait for it.
  std::string Digest = SHA1OfString(Text);
  TLockGuard Guard(Cache.Lock);
  if (!Cache.Dump || Cache.Digest != Digest || Cache.ContentId != ContentId)
  {
    // Dropped first: should the encoding throw, the empty pointer makes the next call encode
    // again, although Digest still names the earlier text.
    Cache.Dump.reset();
    Cache.Dump = Shared(EncodeBackupString(Text, BackupPassPhrase(""), ContentId));
    Cache.Digest = std::move(Digest);
    Cache.ContentId = ContentId;
  }
  return Cache.Dump;
}

} // namespace

// FConfigDump starts as an empty text, not a null pointer, so RefreshConfigDump has something to
// return without a storage and its callers can dereference the result.
TSSHCLISFTPServerHandler::TSSHCLISFTPServerHandler(TSSHServerThread* Owner, std::string LogPrefix,
                                                   TConfigurator& Configurator, std::string UserName)
    : TSSHSFTPServerHandler(Owner, std::move(LogPrefix)), FConfigurator(Configurator),
      FUserName(std::move(UserName)), FConfigDump(Shared({}))
{
}

void TSSHCLISFTPServerHandler::LogLine(TLogSeverity Severity, const std::string& Text)
{
  Log(Severity, Text);
}

void TSSHCLISFTPServerHandler::Open(uint32_t Version)
{
  FVersion = Version;
  LogLine(lsInformational, LogPrefix() + " has opened SFTP subsystem version " + std::to_string(Version));
}

// The root is a directory. Any other path has to lead to a configurable object with nothing left
// over in Rest; a null Object fails the cast as well.
bool TSSHCLISFTPServerHandler::IsViewDirectory(const std::string& Path)
{
  if (Path.empty())
    return true;
  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(Path, Rest);
  return Rest.empty() && dynamic_cast<TConfigurableBase*>(Object) != nullptr;
}

TSSHCLISFTPServerHandler::TAccess TSSHCLISFTPServerHandler::DirectoryAccess(const std::string& Path)
{
  TConfiguratorHold Hold(FConfigurator);
  if (!IsViewDirectory(Path))
    return acMissing;
  return FConfigurator.HasReadAccess(Path, FUserName) ? acGranted : acRefused;
}

// One unreadable object below Path refuses the dump of the whole. The walk keeps its own list of
// pending paths instead of recursing, and its length is limited: past MaxSubtreeObjects the answer
// is no, even if all objects seen so far were readable.
bool TSSHCLISFTPServerHandler::MayReadSubtree(const std::string& Path)
{
  TConfiguratorHold Hold(FConfigurator);
  std::vector<std::string> Pending{Path};
  size_t Seen = 0;
  while (!Pending.empty())
  {
    const std::string Current = std::move(Pending.back());
    Pending.pop_back();
    if (++Seen > MaxSubtreeObjects || !FConfigurator.HasReadAccess(Current, FUserName))
      return false;
    for (int32_t I = 0, N = FConfigurator.GetChildObjectCount(Current); I < N; ++I)
    {
      const std::string Name = FConfigurator.GetChildObjectName(Current, I);
      // Left out of the check: no read access to these two children does not stand in the way of a
      // dump.
      if (IsAccessGroupName(Name))
        continue;
      std::string Child = ResolveObjectPath(Current, Name);
      if (IsViewDirectory(Child))
        Pending.push_back(std::move(Child));
    }
  }
  return true;
}

// The storage's time is UTC and leaves here as local time; FileAttributes takes the same offset
// off again. At an offset of 120 minutes, 10:00 becomes 12:00 and then 10:00 once more. Without a
// storage the current time stands in.
TDateTime TSSHCLISFTPServerHandler::LastSavedLocal()
{
  TConfigurationStorage* Storage = FConfigurator.GetStorage();
  const TDateTime Saved = Storage ? Storage->GetLastSaved() : NowUTC();
  return IncMinutes(Saved, ReadWallClock().UTCOffset);
}

std::string TSSHCLISFTPServerHandler::Stamp()
{
  return DateTimeToFileStampStr(LastSavedLocal());
}

TSFTPAttributes TSSHCLISFTPServerHandler::FileAttributes(bool Directory, uint64_t Size, TDateTime LocalTime)
{
  TSFTPAttributes Attributes;
  Attributes.Flags = SFTPAttrSize | SFTPAttrUidGid | SFTPAttrPermissions | SFTPAttrAcModTime;
  Attributes.Size = Size;
  Attributes.Permissions = (Directory ? SFTPModeDirectory : SFTPModeRegular) | 0666;
  Attributes.ATime = Attributes.MTime = UnixSeconds(IncMinutes(LocalTime, -ReadWallClock().UTCOffset));
  return Attributes;
}

TSFTPNameEntry TSSHCLISFTPServerHandler::Entry(const std::string& Name, bool Directory, uint64_t Size,
                                               TDateTime LocalTime)
{
  TSFTPNameEntry Entry;
  Entry.Name = Name;
  Entry.LongName = SFTPLongName(Name, Directory, Size, LocalTime, ReadWallClock().LocalTime);
  Entry.Attributes = FileAttributes(Directory, Size, LocalTime);
  return Entry;
}

std::shared_ptr<const std::string> TSSHCLISFTPServerHandler::RefreshConfigDump()
{
  TConfigurationStorage* Storage = FConfigurator.GetStorage();
  if (!Storage)
    return FConfigDump;
  // The change count tells two saves apart that share a time stamp.
  const TDateTime Saved = Storage->GetLastSaved();
  const int32_t Change = Storage->GetChangeCount();
  // The text is fetched and hashed again just after a new save; otherwise this handler's own
  // pointer answers without touching the shared cache or its lock.
  if (Saved != FConfigDumpStamp || Change != FConfigDumpChange)
  {
    FConfigDump = SharedConfigDump(Storage->GetText(), FDumpContentId);
    FConfigDumpStamp = Saved;
    FConfigDumpChange = Change;
  }
  return FConfigDump;
}

// Null, with an empty ObjectName, for the root or a path that is no directory. Export and encoding
// happen under one hold with the lookup, so the object found is the one exported.
std::shared_ptr<const std::string> TSSHCLISFTPServerHandler::BuildObjectDump(const std::string& Path,
                                                                             std::string& ObjectName)
{
  ObjectName.clear();
  std::string Text;
  {
    TConfiguratorHold Hold(FConfigurator);
    if (Path.empty() || !IsViewDirectory(Path))
      return nullptr;
    TPersistent* Object = FConfigurator.FindObject(Path);
    ObjectName = SFTPObjectName(Object->ClassName());
    const std::string Tag = SFTPObjectTag(Object->ClassName());
    Text = FConfigurator.ExportObjectXML(Object, Tag);
    Text = EncodeBackupString(Text, BackupPassPhrase(""), ObjectBackupContentId(Tag));
  }
  // An unchanged text keeps the pointer, so repeated listings and open handles share one copy. A
  // changed text gets a new string, and handles on the former one keep it.
  if (!FObjectDump || *FObjectDump != Text)
    FObjectDump = Shared(std::move(Text));
  return FObjectDump;
}

TSFTPStatus TSSHCLISFTPServerHandler::FindFirst(const std::string& Path, TSFTPListing& Listing)
{
  Listing = TSFTPListing();
  const std::string Directory = SFTPPathToConfigPath(Path);
  switch (Path.size() > MaxSFTPPathLength ? acMissing : DirectoryAccess(Directory))
  {
  case acMissing:
    return TSFTPStatus::Fail(fxNoSuchFile, "Invalid directory path");
  case acRefused:
    return TSFTPStatus::Fail(fxPermissionDenied, SFTPNoPermission);
  case acGranted:
    break;
  }
  Listing.Path = Directory;
  const TDateTime Now = ReadWallClock().LocalTime;
  TStringList Children;
  {
    TConfiguratorHold Hold(FConfigurator);
    FConfigurator.DumpObject(Directory, dkChildren, "", FUserName, false, &Children);
    for (const std::string& Name : Children.ToVector())
    {
      if (IsViewDirectory(ResolveObjectPath(Directory, Name)))
        Listing.Entries.push_back(Entry(Name, true, 0, Now));
    }
  }
  // Still a success: the subdirectories stay listed, and the dump's names are left out.
  if (!MayReadSubtree(Directory))
    return {};
  const TDateTime Saved = LastSavedLocal();
  if (Directory.empty())
  {
    const uint64_t Size = RefreshConfigDump()->size();
    // Two names for the same bytes: the stamped one follows the last save, the plain one does not
    // change.
    Listing.Entries.push_back(Entry(SFTPStampedFileName(FFilePrefix, "", Stamp()), false, Size, Saved));
    Listing.Entries.push_back(Entry(SFTPPlainFileName(FFilePrefix, ""), false, Size, Saved));
    return {};
  }
  std::string ObjectName;
  std::shared_ptr<const std::string> Dump = BuildObjectDump(Directory, ObjectName);
  // The hold was released after the access check, so the object may be gone by now; the listing
  // then has directories alone.
  if (Dump && !ObjectName.empty())
  {
    Listing.Entries.push_back(
        Entry(SFTPStampedFileName(FFilePrefix, ObjectName, Stamp()), false, Dump->size(), Saved));
    Listing.Entries.push_back(Entry(SFTPPlainFileName(FFilePrefix, ObjectName), false, Dump->size(), Saved));
  }
  return {};
}

// The first test that applies decides. Append is refused even together with reading, while reading
// together with create opens the existing dump. The first test stops missing directories alone;
// one that exists but may not be read is refused further down, by MayReadSubtree.
TSFTPStatus TSSHCLISFTPServerHandler::OpenFile(const std::string& Path, uint32_t Modes, TSFTPFileInfo& File,
                                               TSFTPAttributes& Attributes)
{
  const std::string Full = SFTPPathToConfigPath(Path);
  const std::string Leaf = ExtractPathLeaf(Full);
  const std::string Directory = ExtractParentPath(Full);
  const TSFTPFileKind Kind = ClassifySFTPFileName(Leaf, FFilePrefix);
  TSFTPStatus Status;
  if (Path.size() > MaxSFTPPathLength || (!Directory.empty() && DirectoryAccess(Directory) == acMissing))
    Status = TSFTPStatus::Fail(fxNoSuchFile, "Directory does'nt exist");
  else if (Kind == fkNone)
    Status = TSFTPStatus::Fail(fxFailure, "Can't open file");
  else if (Modes & SFTPOpenAppend)
    Status = TSFTPStatus::Fail(fxFailure, "Resuming uploads is not supported");
  else if (Modes & SFTPOpenRead)
  {
    // A configuration file lies in the root only, an object file elsewhere.
    std::shared_ptr<const std::string> Content;
    if (Kind == fkConfig && Directory.empty())
      Content = MayReadSubtree("") ? RefreshConfigDump() : nullptr;
    else if (Kind == fkObject && !Directory.empty())
    {
      std::string ObjectName;
      Content = MayReadSubtree(Directory) ? BuildObjectDump(Directory, ObjectName) : nullptr;
    }
    else
      Status = TSFTPStatus::Fail(fxNoSuchFile, "Can't open file");
    // Status is tested first, so a file name in the wrong place keeps fxNoSuchFile. No content at
    // this point means that reading was refused or the object has gone.
    if (Status.OK() && !Content)
      Status = TSFTPStatus::Fail(fxPermissionDenied, SFTPNoPermission);
    if (Status.OK())
    {
      File.Name = Leaf;
      File.Path = Path;
      File.Content = Content;
      // At the end, where a WriteFile override goes on; reads bring their own offset.
      File.Size = File.Position = Content->size();
      File.Time = LastSavedLocal();
      Attributes = FileAttributes(false, File.Size, File.Time);
    }
  }
  else if (Modes & SFTPOpenCreate)
    Status = TSFTPStatus::Fail(fxFailure, "Writing is not supported");
  else
    Status = TSFTPStatus::Fail(fxFailure, "Unsupported open mode");
  const std::string Shown = SSHPrintableText(Path, MaxLoggedPath);
  if (Status.OK())
    LogLine(lsInformational, LogPrefix() + " opened file " + Shown);
  else
    LogLine(lsError, LogPrefix() + " failed opening file " + Shown);
  return Status;
}

TSFTPStatus TSSHCLISFTPServerHandler::ReadFile(TSFTPFileInfo& File, uint64_t Offset, uint32_t Count,
                                               std::string_view& Data)
{
  Data = {};
  if (File.Dropped || !File.Content)
    return TSFTPStatus::Fail(fxFailure, "");
  const std::string& Content = *File.Content;
  // Has to precede substr, which throws for an offset beyond the end. An empty content ends here
  // at offset 0.
  if (Offset >= Content.size())
    return TSFTPStatus::Fail(fxEOF, "Reading beyond end of file");
  // A view into the handle's content, valid while the handle keeps it. Of 100 bytes, offset 90 and
  // count 50 give at most 10; a count above MaxReadCount gets a shorter answer.
  Data = std::string_view(Content).substr(static_cast<size_t>(Offset), std::min(Count, MaxReadCount));
  File.Position = Offset + Data.size();
  return {};
}

TSFTPStatus TSSHCLISFTPServerHandler::WriteFile(TSFTPFileInfo&, uint64_t, std::string_view)
{
  return TSFTPStatus::Fail(fxOpUnsupported, "Writing is not supported");
}

void TSSHCLISFTPServerHandler::CloseHandle(TSFTPFileInfo& File)
{
  File.Content.reset();
}

TSFTPStatus TSSHCLISFTPServerHandler::RequestAttributes(const std::string& Path, TSFTPAttributes& Attributes)
{
  const TSFTPStatus Missing = TSFTPStatus::Fail(fxNoSuchFile, "No such file or directory");
  if (Path.size() > MaxSFTPPathLength)
    return Missing;
  const std::string Full = SFTPPathToConfigPath(Path);
  const std::string Leaf = ExtractPathLeaf(Full);
  const std::string Directory = ExtractParentPath(Full);
  const TSFTPFileKind Kind = ClassifySFTPFileName(Leaf, FFilePrefix);
  // The same places as in OpenFile: the configuration file in the root, object files elsewhere. A
  // file name in another place falls through and is tried as a directory.
  if ((Kind == fkConfig && Directory.empty()) ||
      (Kind == fkObject && !Directory.empty() && DirectoryAccess(Directory) != acMissing))
  {
    if (!MayReadSubtree(Directory))
      return TSFTPStatus::Fail(fxPermissionDenied, SFTPNoPermission);
    std::string ObjectName;
    std::shared_ptr<const std::string> Dump =
        Kind == fkConfig ? RefreshConfigDump() : BuildObjectDump(Directory, ObjectName);
    Attributes = FileAttributes(false, Dump ? Dump->size() : 0, LastSavedLocal());
    return {};
  }
  switch (DirectoryAccess(Full))
  {
  case acMissing:
    return Missing;
  case acRefused:
    return TSFTPStatus::Fail(fxPermissionDenied, SFTPNoPermission);
  case acGranted:
    break;
  }
  Attributes = FileAttributes(true, 0, ReadWallClock().LocalTime);
  return {};
}

TSFTPStatus TSSHCLISFTPServerHandler::RequestAttributes2(TSFTPFileInfo& File, TSFTPAttributes& Attributes)
{
  if (File.Dropped || !File.Content)
    return TSFTPStatus::Fail(fxFailure, "");
  // Measured on the content the handle holds, so it agrees with what ReadFile serves even after a
  // later save.
  Attributes = FileAttributes(false, File.Content->size(), File.Time);
  return {};
}

TSFTPStatus TSSHCLISFTPServerHandler::RequestAbsolutePath(const std::string& Path, std::string& Absolute)
{
  // Rewritten to the configuration form and back, without asking whether the path exists.
  Absolute = ConfigPathToSFTPPath(SFTPPathToConfigPath(Path));
  return {};
}

std::string TSSHCLISFTPServerHandler::RequestHomeDirectory()
{
  return "/";
}

TSFTPStatus TSSHCLISFTPServerHandler::Unserved(uint8_t RequestType)
{
  // Requests that would change something are denied; other kinds are merely not supported.
  switch (RequestType)
  {
  case fxpRemove:
  case fxpRename:
  case fxpMkDir:
  case fxpRmDir:
  case fxpSetStat:
  case fxpFSetStat:
  case fxpSymLink:
    return TSFTPStatus::Fail(fxPermissionDenied, "The configuration dumps are read-only");
  default:
    return TSFTPStatus::Fail(fxOpUnsupported, "Operation unsupported");
  }
}

} // namespace corvalin
