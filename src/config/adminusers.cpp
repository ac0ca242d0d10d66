/*
 * Keeps the administrator accounts and checks their passwords. Setting a password hashes plain
 * text but takes text that is already a hash as it stands. Changes to a loaded account also stamp
 * its modification time. The list looks accounts up by name and guards its work with a lock that
 * its methods take again when they call each other. After loading, a missing "root" account is
 * created with a random password, which is written to a file unless the account is not going to be
 * saved.
 */
#include "config/adminusers.h"

#include "config/atomicfilewrite.h"
#include "config/configtext.h"
#include "config/passwordhash.h"
#include "foundation/datetimetext.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"

#include <stdexcept>

namespace corvalin
{

namespace
{

constexpr std::string_view RootName = "root";

bool IsRootName(std::string_view Name)
{
  return configtext::SameText(Name, RootName);
}

// Checking a name that does not exist costs as much as checking a wrong
// password, so the answer's timing does not tell which names exist.
bool VerifyAgainstNothing(const std::string& Password)
{
  // Built on the first call and kept, with the iteration count in force at that time. The result
  // of the check below is thrown away: even a match gives false.
  static const std::string Nothing = HashPasswordWithSalt("", "no such user", GetPasswordHashIterations());
  VerifyPassword(Password, Nothing);
  return false;
}

} // namespace

bool CanRenameItem(const TConfigurableCollectionItem& Item, const std::string& Name)
{
  // While an item is still loading any name passes; the checks apply to later renames.
  if (!Item.GetIsLoaded())
    return true;
  if (!IsValidName(Name))
  {
    Log(lsError, "The object name supplied contains illegal characters. The object name can not be set.");
    return false;
  }
  TConfigurableCollectionItem* Other = Item.GetCollection().FindItem(Name);
  // Only another item that really bears the name is a clash. The item itself does not block its
  // rename, nor does an item that FindItem reached by position.
  if (Other && Other != &Item && configtext::SameText(Other->GetObjectName(), Name))
  {
    Log(lsError, "This item name already exists.");
    return false;
  }
  return true;
}

const TPropertyTable& TAdminUser::ClassProperties()
{
  using C = TAdminUser;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TAdminUser")

          // The stamps are written by the user list only, but the files and
          // user interfaces have always offered them for writing.
          .Add("Creation", &C::GetCreation,
               Shown("Date/Time of creation", "This is the data/time this user account was created."))
          .Add("Modified", &C::GetModified,
               Shown("Date/Time of last modification",
                     "This is the data/time this user account was last modified."))
          .Add(
              "LastLogin", &C::GetLastLogin,
              Shown("Date/Time of last login", "This is the data/time this user account has last logged in."))
          .Add("Username", &C::GetUsername, &C::SetUsername,
               Shown("Username",
                     "This is the name of the user. This should consist only of the letters a..z, "
                     "A..Z and numbers 0..9.")
                   .Limits(0, 64))
          .Add<TPasswordString>("Password", &C::GetPassword, &C::SetPassword,
                                Shown("Password", "This is this users's password.").Limits(0, 64))
          .Add("Description", &C::GetDescription, &C::SetDescription, Hidden)
          .Add<TMemoString>(
              "PublicKey", &C::GetPublicKey, &C::SetPublicKey,
              Shown("PublicKey", "This is the optional users's SSH public key.").Limits(0, MaxPublicKeyText))
          .Add<TEmailString>("EMail", &C::GetEMail, &C::SetEMail,
                             Shown("EMail", "This is the users's EMail address.").Limits(0, 256))
          .Build();
  return Table;
}

TAdminUser::TAdminUser(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
{
  SetStoredInFile(true);
}

// Returns a copy made under the lock; a reference would let another thread's setter change the
// string while the caller reads it.
std::string TAdminUser::Read(const std::string& Field) const
{
  TLockGuard Guard(Lock());
  return Field;
}

std::string TAdminUser::GetCreation() const
{
  return Read(FCreation);
}

std::string TAdminUser::GetModified() const
{
  return Read(FModified);
}

std::string TAdminUser::GetLastLogin() const
{
  return Read(FLastLogin);
}

std::string TAdminUser::GetUsername() const
{
  return Read(FUsername);
}

std::string TAdminUser::GetPassword() const
{
  return Read(FPassword);
}

std::string TAdminUser::GetPublicKey() const
{
  return Read(FPublicKey);
}

std::string TAdminUser::GetEMail() const
{
  return Read(FEMail);
}

// The caller holds the lock. An account that is still loading keeps its stamp, so reading the
// configuration does not count as a change.
void TAdminUser::StampModified()
{
  if (GetIsLoaded())
    FModified = NowRFC822Str();
}

void TAdminUser::StoreStamped(std::string& Field, const std::string& Value)
{
  TLockGuard Guard(Lock());
  // An equal value returns before the stamp, so storing unchanged settings again leaves Modified
  // as it was.
  if (Field == Value)
    return;
  Field = Value;
  StampModified();
}

void TAdminUser::SetUsername(const std::string& Name)
{
  TLockGuard Guard(Lock());
  // A new account has an empty name and can become "root" once; after that the name is fixed.
  if (FUsername == RootName || Name == FUsername)
    return;
  if (!CanRenameItem(*this, Name))
    return;
  FUsername = Name;
  // The object name has to follow, because FindUser compares it and not FUsername.
  SetObjectName(Name);
  SetVisibleName(Name);
  StampModified();
}

void TAdminUser::SetPassword(const std::string& Password)
{
  // GetPassword hands out the hash, so a stored value comes back here as one. Hashing it a second
  // time would shut the user out.
  if (IsPasswordHash(Password))
  {
    StoreStamped(FPassword, Password);
    return;
  }
  const std::string User = GetUsername();
  // Results 3 and 2 keep the old password, 1 logs a message and goes on, and any other value goes
  // on silently.
  switch (CheckNameText(Password))
  {
  case 3:
    LogFmt(lsCritical, "It's not allowed to set an empty password for user account ", User,
           ". The password was *NOT* changed.");
    return;
  case 2:
    LogFmt(lsCritical, "The user account ", User,
           " contains angle bracket characters in the password. These characters are not allowed. The "
           "password will not be set. Change it NOW!");
    return;
  case 1:
    LogFmt(lsCritical, "The user account ", User,
           " contains illegal characters in the password. In future firmware releases, this password will no "
           "longer be accepted.");
    break;
  default:
    break;
  }
  // The slow hash runs outside the lock: login threads wait for it otherwise.
  if (VerifyPassword(Password, GetPassword()))
    return;
  // Reached only when the password differs from the stored one: setting the same password again
  // makes no new hash and no new stamp.
  std::string Hash;
  try
  {
    Hash = HashPassword(Password);
  }
  catch (const std::exception& E)
  {
    // The old password stays in force when hashing fails.
    LogFmt(lsError, "The password of user account ", User, " could not be stored: ", E.what());
    return;
  }
  StoreStamped(FPassword, Hash);
}

void TAdminUser::SetPublicKey(const std::string& Key)
{
  StoreStamped(FPublicKey, Key);
}

void TAdminUser::SetEMail(const std::string& Address)
{
  StoreStamped(FEMail, Address);
}

bool TAdminUser::CheckPassword(const std::string& Password) const
{
  // GetPassword returns a copy, so its lock is already released when the slow check starts.
  return VerifyPassword(Password, GetPassword());
}

const TPropertyTable& TAdminUserList::ClassProperties()
{
  using C = TAdminUserList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TAdminUserList")
          .Describe("AddItem",
                    Shown("Add user", "Please enter the name of the user to create (a..z, A..Z and "
                                      "0..9 only).")
                        .NotStored()
                        .Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete user", "Please select the user to delete.").NotStored().Limits(0, 64))
          .Add("ClearItems", NoGetter, &C::SetClearItems, Hidden)
          .Build();
  return Table;
}

// No backup or spreadsheet tools: they would carry the password hashes out.
TAdminUserList::TAdminUserList()
    : TSettingsListOf<TAdminUser>(ltNone), FInitialPasswordFile(ConfigDirectory() + "corvalin-rootpassword")
{

  for (const char* Column : {"Username", "Description", "Creation", "Modified", "LastLogin"})
    ItemColumns().Add(Column);
  SetObjectName("users");
  SetVisibleName("Users");
  SetDescription("This is the list of all users. Users may be added to administrator groups and then are "
                 "allowed to access objects which are accessible to the administrator group(s) the user is "
                 "in. The user 'root' is always present, always member of the group 'root' and can not be "
                 "deleted.");
  SetStoredInFile(true);
}

// Gives null for an empty name, for a name already in use and when the base class creates nothing.
// FindUser takes the list's lock again inside this guard, so that lock must be recursive.
TConfigurableCollectionItem* TAdminUserList::AddNewItem(const std::string& Name, bool)
{
  TLockGuard Guard(GetLock());
  if (Name.empty() || FindUser(Name))
    return nullptr;
  auto* User = static_cast<TAdminUser*>(TConfigurableCollection::AddNewItem(Name, true));
  if (!User)
    return nullptr;
  User->SetUsername(Name);
  // Accounts read from a file bring their own stamps; only one added after loading gets new ones.
  // Modified copies Creation so that both show the same time, and "Never" stands until
  // UpdateLastLogin replaces it.
  if (GetIsLoaded())
  {
    User->FCreation = NowRFC822Str();
    User->FModified = User->FCreation;
    User->FLastLogin = "Never";
  }
  return User;
}

void TAdminUserList::DeleteItem(const std::string& Name, bool LogErrors)
{
  TLockGuard Guard(GetLock());
  // Also when "root" is named by its position.
  TConfigurableCollectionItem* Item = FindItem(Name);
  if (IsRootName(Name) || (Item && IsRootName(Item->GetObjectName())))
  {
    Log(lsError, "User root may not be deleted.");
    return;
  }
  TConfigurableCollection::DeleteItem(Name, LogErrors);
}

void TAdminUserList::Clear()
{
  TLockGuard Guard(GetLock());
  // Runs downwards because a deletion shifts the items behind it. With four accounts and "root" at
  // index 1, it deletes 3 and 2, skips 1 and deletes 0; counting up would pass over the item that
  // moves into a freed place.
  for (int32_t I = Count() - 1; I >= 0; --I)
  {
    TAdminUser* User = Items(I);
    if (!User || User->GetUsername() == RootName)
      continue;
    std::string Name = User->GetObjectName();
    // An account without an object name is addressed by its position, so index 2 becomes
    // "OBJECT__2". The index is still right, since only items above it have been deleted.
    DeleteItem(Name.empty() ? "OBJECT__" + std::to_string(I) : Name, false);
  }
  Changed(false);
}

void TAdminUserList::Loaded()
{
  TConfigurableCollection::Loaded();
  // With a "root" account in the loaded configuration, no password is made and the password file
  // is not touched.
  if (FindUser(RootName))
    return;
  std::string Password = NewRootPassword();
  // Without a callback the account counts as saved. If it will not be saved, its password ends
  // with this run, so writing it would replace the file's content with one that is soon useless.
  if (FRootUserSaved && !FRootUserSaved())
  {
    Log(lsWarning, "No root user existing, creating one with a random password for this run only; the "
                   "configuration is read-only and the initial password file is left as it is");
    EnsureRootUser(Password);
    return;
  }
  std::string Error;
  // The file is written before the account exists. A failed write is only logged; the account is
  // created with the same password either way.
  if (WriteFileAtomically(FInitialPasswordFile, FInitialPasswordFile + ".tmp", Password + "\n", Error))
    LogFmt(lsNotice, "No root user existing, creating one with a random initial password, written to ",
           FInitialPasswordFile);
  else
    LogFmt(lsError,
           "No root user existing, creating one with a random initial password; it could not be "
           "written to ",
           FInitialPasswordFile, ": ", Error);
  EnsureRootUser(Password);
}

std::string TAdminUserList::NewRootPassword() const
{
  // FRandomFill, when set, takes the place of the default random source.
  return FRandomFill ? RandomToken(FRandomFill) : RandomToken();
}

// True means that the account was created by this call. An existing "root" keeps its password and
// gives false, so calling this again changes nothing.
bool TAdminUserList::EnsureRootUser(const std::string& Password)
{
  TLockGuard Guard(GetLock());
  if (FindUser(RootName))
    return false;
  auto* User = static_cast<TAdminUser*>(AddNewItem(std::string(RootName), true));
  if (!User)
    return false;
  User->SetPassword(Password);
  User->SetDescription("This is the root user who has access to all objects. This user can not be deleted.");
  return true;
}

// The name check turns a hit by position into null, so a position given as a login name reaches no
// account. CheckPassword, GetPublicKey and UpdateLastLogin hold the list's lock around their call,
// because a deletion could free the account once this guard is gone.
TAdminUser* TAdminUserList::FindUser(std::string_view Name) const
{
  TLockGuard Guard(GetLock());
  TConfigurableCollectionItem* Item = FindItem(Name);
  return Item && configtext::SameText(Item->GetObjectName(), Name) ? static_cast<TAdminUser*>(Item) : nullptr;
}

bool TAdminUserList::CheckPassword(const std::string& Name, const std::string& Password) const
{
  std::string Hash;
  {
    TLockGuard Guard(GetLock());
    TAdminUser* User = FindUser(Name);
    if (!User)
      return VerifyAgainstNothing(Password);
    // Only the hash is copied under the lock; for an existing account the slow comparison runs
    // after the block has released it.
    Hash = User->FPassword;
  }
  return VerifyPassword(Password, Hash);
}

std::string TAdminUserList::GetPublicKey(const std::string& Name) const
{
  TLockGuard Guard(GetLock());
  TAdminUser* User = FindUser(Name);
  // The key is copied before the guard ends. An unknown user and one without a key both give an
  // empty string.
  return User ? User->FPublicKey : std::string();
}

void TAdminUserList::UpdateLastLogin(const std::string& Name)
{
  TLockGuard Guard(GetLock());
  // The field is written directly and not through StoreStamped, so a login does not count as a
  // modification. An unknown name is ignored.
  if (TAdminUser* User = FindUser(Name))
    User->FLastLogin = NowRFC822Str();
}

} // namespace corvalin
