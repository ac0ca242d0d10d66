// Base of every configuration object that is neither a list nor a list
// entry (settings objects, the configuration root). Settings classes derive
// from it, publish their properties in their own table, register metadata,
// name and caption in their constructor, and call Changed(false) from their
// setters. examplesettings.h is a complete one to copy from.
#pragma once

#include "config/configurable.h"

namespace corvalin
{

class TConfigurableObject : public TConfigurableBase
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TConfigurableObject();
};

} // namespace corvalin
