// The administrator accounts: a list of users with name, password (held as a
// salted slow hash, see passwordhash.h), SSH key, e-mail and time stamps. The
// user "root" always exists and can be neither renamed nor deleted; a fresh
// device gets a random root password that is written to a root-only file.
// Login threads reach the list without the configurator's lock: every field
// they read or write is guarded by the list's lock.
#pragma once

#include "config/configurablecollection.h"
#include "config/settingslist.h"
#include "foundation/randomtoken.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvalin
{

// Loaded items (the names of users and groups are also their item names)
// take only a valid name that no other item has; the refusal is logged.
bool CanRenameItem(const TConfigurableCollectionItem& Item, const std::string& Name);

class TAdminUser : public TConfigurableCollectionItem
{
public:
  // The length the user interfaces offer for the public keys (one "type
  // base64 comment" line each): room for several RSA-4096 keys of about 750
  // characters. The setter does not cut, so every stored text loads whole.
  static constexpr int32_t MaxPublicKeyText = 8192;

  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TAdminUser(TConfigurableCollection& Collection);

  std::string GetCreation() const;
  std::string GetModified() const;
  std::string GetLastLogin() const;
  std::string GetUsername() const;
  // The stored hash, never the password.
  std::string GetPassword() const;
  std::string GetPublicKey() const;
  std::string GetEMail() const;

  // Refused for the user "root" and, once loaded, for a name that is not a
  // valid object name or belongs to another user.
  void SetUsername(const std::string& Name);
  // A plain password is checked, hashed and stored; a hash (from the file)
  // is stored as it is.
  void SetPassword(const std::string& Password);
  void SetPublicKey(const std::string& Key);
  void SetEMail(const std::string& Address);
  bool CheckPassword(const std::string& Password) const;

private:
  friend class TAdminUserList;

  TFixedCriticalSection& Lock() const { return GetCollection().GetLock(); }
  std::string Read(const std::string& Field) const;
  // Stores Value; when it differed and the user is loaded, stamps Modified.
  void StoreStamped(std::string& Field, const std::string& Value);
  void StampModified();

  std::string FCreation;
  std::string FModified;
  std::string FLastLogin;
  std::string FUsername;
  std::string FPassword;
  std::string FPublicKey;
  std::string FEMail;
};

class TAdminUserList : public TSettingsListOf<TAdminUser>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TAdminUserList();

  // Only for a new name; errors of the name are logged.
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  void DeleteItem(const std::string& Name, bool LogErrors) override;
  // Every user but "root".
  void Clear() override;
  void Loaded() override;

  // Creates "root" with Password unless it exists; true when created.
  bool EnsureRootUser(const std::string& Password);
  // By user name in any letter case; "OBJECT__n" names no user here.
  TAdminUser* FindUser(std::string_view Name) const;
  bool CheckPassword(const std::string& Name, const std::string& Password) const;
  std::string GetPublicKey(const std::string& Name) const;
  // No change notification.
  void UpdateLastLogin(const std::string& Name);

  // The file that receives a fresh device's random root password (mode
  // 0600); the configuration directory's "corvalin-rootpassword" unless set.
  void SetInitialPasswordFile(const std::string& FileName) { FInitialPasswordFile = FileName; }
  const std::string& GetInitialPasswordFile() const { return FInitialPasswordFile; }
  // The random source of that password; the operating system's by default.
  void SetRandomFill(TRandomFill Fill) { FRandomFill = std::move(Fill); }
  // Whether the root user made on load will be saved; while it answers false
  // (a read-only storage) the password file is left as it is, since it would
  // name a password that no stored configuration holds. Always by default.
  void SetRootUserSaved(std::function<bool()> Saved) { FRootUserSaved = std::move(Saved); }

private:
  std::string NewRootPassword() const;

  std::string FInitialPasswordFile;
  TRandomFill FRandomFill;
  std::function<bool()> FRootUserSaved;
};

} // namespace corvalin
