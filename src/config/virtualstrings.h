// Properties whose value is a set of references (group members, access
// groups, VLAN lists): string lists whose lines are computed from entries.
// An entry is a reference to the thing chosen, so a renamed collection item
// shows its new name in every selection that holds it, and a deleted one
// drops out of them on the next count.
#pragma once

#include "config/stringlist.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TConfigurableBase;
class TConfigurableCollection;

// One chosen thing: an index, an object's address, or a collection item's
// serial number (never reused, so a deleted item can never be mistaken for
// a new one that happens to live at the same address).
using TVirtualEntry = int64_t;

// How the reference kinds turn text into entries and back: a fixed string
// list's line stands for its object; a collection's item for its serial
// number (empty while Collection is none).
bool FindLineObject(const TStringList& List, const std::string& Text, TVirtualEntry& Entry);
bool LineObjectToText(const TStringList& List, TVirtualEntry Entry, std::string& Text);
bool FindItemSerial(const TConfigurableCollection* Collection, const std::string& Name, TVirtualEntry& Entry);
bool ItemSerialToName(const TConfigurableCollection* Collection, TVirtualEntry Entry, std::string& Name);

class TVirtualStrings : public TStrings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TVirtualStrings(bool AllowDuplicates);

  // Line i is the text of entry i, empty when the entry has none any more.
  std::string Get(int32_t Index) const override;
  // Drops the entries that are no longer valid first.
  int32_t GetCount() const override;
  // Without duplicates a text already present is not added again and its
  // position is returned; otherwise the entry found for Text is appended.
  // -1 when no entry is found. OnChange is called in every case.
  int32_t Add(const std::string& Text) override;
  void Insert(int32_t Index, const std::string& Text) override;
  void Delete(int32_t Index) override;
  void Clear() override;

  virtual bool FindEntry(const std::string& Text, TVirtualEntry& Entry);
  virtual bool EntryToText(TVirtualEntry Entry, std::string& Text) const;
  virtual bool IsEntryValid(TVirtualEntry Entry) const;
  // Removes every entry that is no longer valid, from the last to the first.
  virtual void Refresh() const;
  virtual void IncrementChangeCount();
  // Caption of a line's text; empty where there are no captions.
  virtual std::string GetVisibleName(const std::string& Text) const;

  void SetOnChange(std::function<void(TVirtualStrings&)> Procedure) { FOnChange = std::move(Procedure); }
  int32_t GetChangeCount() const { return FChangeCount.load(std::memory_order_relaxed); }
  bool GetAllowDuplicates() const { return FAllowDuplicates; }
  // The entries as held, invalid ones included.
  const std::vector<TVirtualEntry>& Entries() const { return FEntries; }

protected:
  void CallOnChange();
  void ReplaceEntries(std::vector<TVirtualEntry> Entries);

private:
  mutable std::vector<TVirtualEntry> FEntries;
  std::function<void(TVirtualStrings&)> FOnChange;
  std::atomic<int32_t> FChangeCount{0};
  bool FAllowDuplicates;
};

// A set of choices from a known set: texts outside it are not added.
class TVirtualStringsSelection : public TVirtualStrings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  using TVirtualStrings::TVirtualStrings;

  int32_t Add(const std::string& Text) override;
  void Insert(int32_t Index, const std::string& Text) override;

  virtual bool IsAllowed(const std::string& Text) const;
  virtual void GetChoices(TStrings& List) const;
};

// Entries are the objects of a fixed string list's lines.
class TVirtualStringsStringListSelection : public TVirtualStringsSelection
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TVirtualStringsStringListSelection(const TStringList& List, bool AllowDuplicates);

  bool IsAllowed(const std::string& Text) const override;
  bool FindEntry(const std::string& Text, TVirtualEntry& Entry) override;
  bool EntryToText(TVirtualEntry Entry, std::string& Text) const override;
  bool IsEntryValid(TVirtualEntry Entry) const override;
  void GetChoices(TStrings& List) const override;

private:
  const TStringList& FList;
};

// The item names of a collection as a string list (the collection's
// ItemNames), rebuilt by the collection with its name index.
class TVirtualStringsConfigurableCollectionGlue : public TVirtualStrings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TVirtualStringsConfigurableCollectionGlue(TConfigurableCollection& Collection);

  bool FindEntry(const std::string& Text, TVirtualEntry& Entry) override;
  bool EntryToText(TVirtualEntry Entry, std::string& Text) const override;
  bool IsEntryValid(TVirtualEntry Entry) const override;

  // One entry per item serial, in the given order; one change.
  void Rebuild(std::vector<TVirtualEntry> Serials);

private:
  TConfigurableCollection& FCollection;
};

// Entries are items of a collection. Before the collection is loaded any
// name is accepted; names of items that do not exist yet are kept pending
// until ResolvePendingEntries.
class TConfigurableCollectionSelection : public TVirtualStringsSelection
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Collection may be none: every name then stays pending.
  explicit TConfigurableCollectionSelection(TConfigurableCollection* Collection);

  bool IsAllowed(const std::string& Text) const override;
  bool FindEntry(const std::string& Text, TVirtualEntry& Entry) override;
  bool EntryToText(TVirtualEntry Entry, std::string& Text) const override;
  bool IsEntryValid(TVirtualEntry Entry) const override;
  std::string GetVisibleName(const std::string& Text) const override;
  void GetChoices(TStrings& List) const override;

  // Once the collection is loaded, adds every pending name again (now
  // resolved to its item where one exists) and forgets them.
  void ResolvePendingEntries();

  TConfigurableCollection* GetCollection() const { return FCollection; }
  const TStringList& GetPendingNames() const { return FPendingNames; }

private:
  TConfigurableCollection* FCollection;
  TStringList FPendingNames;
};

// AdminGroupsRead and AdminGroupsWrite of a configurable object. A group
// given write access gets read access too, and every group added reaches
// the read list of each ancestor: who may see an object may see the way to
// it. "root" cannot be removed.
class TConfigurableAdminGroupsCollectionSelection : public TConfigurableCollectionSelection
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TConfigurableAdminGroupsCollectionSelection(
      TConfigurableBase* Owner, TConfigurableCollection* Groups,
      TConfigurableAdminGroupsCollectionSelection* LinkedReadSelection);

  int32_t Add(const std::string& Text) override;
  void Insert(int32_t Index, const std::string& Text) override;
  // Leaves "root".
  void Clear() override;
  // Refused for the entry "root".
  void Delete(int32_t Index) override;

  void PropagateToOwner(const std::string& Name);

private:
  TConfigurableBase* FOwner;
  TConfigurableAdminGroupsCollectionSelection* FLinkedReadSelection;
};

} // namespace corvalin
