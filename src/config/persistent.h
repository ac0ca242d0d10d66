// Root of every class whose published properties the configuration reads and
// writes generically: configurable objects, collections and items, string
// lists and virtual strings. A class publishes properties by declaring its
// own property table (propertytable.h) and returning it from Properties();
// its class name comes from that table.
#pragma once

#include <string_view>

namespace corvalin
{

class TPropertyTable;

class TPersistent
{
public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;
  virtual ~TPersistent() = default;

  static const TPropertyTable& ClassProperties();
  virtual const TPropertyTable& Properties() const { return ClassProperties(); }

  std::string_view ClassName() const;
};

} // namespace corvalin
