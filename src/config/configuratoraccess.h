// The part of the configurator that tools and the spreadsheet binding use:
// finding objects by dotted path, type kinds and the users' rights. Kept as a
// small interface so that these pieces do not need the whole configurator;
// TConfiguratorAccessOf adapts any class with the same calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TPersistent;

// Type kind of an object path (a property whose value is an object).
constexpr int32_t ConfigTypeKindObject = 15;

class TConfiguratorAccess
{
public:
  virtual ~TConfiguratorAccess() = default;
  virtual TPersistent* FindObject(std::string_view Path) = 0;
  virtual int32_t GetPropertyTypeKind(std::string_view Path) = 0;
  virtual bool HasReadAccess(std::string_view Path, const std::string& User) = 0;
  virtual bool HasWriteAccess(std::string_view Path, const std::string& User) = 0;
};

template <class TConfiguratorClass>
class TConfiguratorAccessOf : public TConfiguratorAccess
{
public:
  explicit TConfiguratorAccessOf(TConfiguratorClass& Configurator) : FConfigurator(Configurator) {}
  TPersistent* FindObject(std::string_view Path) override { return FConfigurator.FindObject(Path); }
  int32_t GetPropertyTypeKind(std::string_view Path) override
  {
    return FConfigurator.GetPropertyTypeKind(Path);
  }
  bool HasReadAccess(std::string_view Path, const std::string& User) override
  {
    return FConfigurator.HasReadAccess(Path, User);
  }
  bool HasWriteAccess(std::string_view Path, const std::string& User) override
  {
    return FConfigurator.HasWriteAccess(Path, User);
  }

private:
  TConfiguratorClass& FConfigurator;
};

} // namespace corvalin
