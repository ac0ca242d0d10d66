// A configuration storage that keeps its text in memory: Save hands the
// text over, Load leaves it as the test set it.
#pragma once

#include "config/configurationstorage.h"

namespace corvalin::test
{

class TMemoryStorage : public TConfigurationStorage
{
public:
  TMemoryStorage() : TConfigurationStorage("", "") {}
  void Load() override {}
  bool Save() override { return true; }
};

} // namespace corvalin::test
