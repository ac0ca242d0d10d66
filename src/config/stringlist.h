// String lists as configuration values: a property holding one is a child
// object of the tree (its lines become LINE elements of the XML file) and
// the virtual string lists of selections derive from TStrings.
#pragma once

#include "config/propertytable.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin
{

class TStrings : public TPersistent
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  virtual int32_t GetCount() const = 0;
  // Empty text for an index outside the list.
  virtual std::string Get(int32_t Index) const = 0;
  // Appends; the position of the new line, or -1 when the list refused it.
  virtual int32_t Add(const std::string& Text);
  virtual void Insert(int32_t Index, const std::string& Text) = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Clear() = 0;
  virtual void BeginUpdate() { ++FUpdateCount; }
  virtual void EndUpdate() { --FUpdateCount; }
  // Clear, then Add of every line of Source.
  virtual void Assign(const TStrings& Source);

  // Position of the first line equal to Text in any letter case, -1 when none.
  int32_t IndexOf(std::string_view Text) const;
  // Every line followed by a line feed.
  std::string GetText() const;
  // Clear, then one Add per line; lines end with LF, CR LF or CR.
  void SetText(std::string_view Text);
  std::vector<std::string> ToVector() const;

protected:
  int32_t UpdateCount() const { return FUpdateCount; }

private:
  int32_t FUpdateCount = 0;
};

// Lines with an optional object reference each (not owned).
class TStringList : public TStrings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  int32_t GetCount() const override { return static_cast<int32_t>(FLines.size()); }
  std::string Get(int32_t Index) const override;
  void Insert(int32_t Index, const std::string& Text) override;
  void Delete(int32_t Index) override;
  void Clear() override { FLines.clear(); }

  int32_t AddObject(const std::string& Text, const void* Object);
  void Put(int32_t Index, const std::string& Text);
  const void* GetObject(int32_t Index) const;
  int32_t IndexOfObject(const void* Object) const;

private:
  bool InRange(int32_t Index) const { return Index >= 0 && Index < GetCount(); }

  std::vector<std::pair<std::string, const void*>> FLines;
};

} // namespace corvalin
