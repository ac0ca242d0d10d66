// A tunnel's class collection for the bonding tests: a plain list of class
// settings whose change counter moves with its length.
#pragma once

#include "bonding/connectedtunnelinterfacegroup.h"

#include <vector>

namespace corvalin::test
{

struct TListedClasses : TTrafficClassSource
{
  std::vector<TTrafficClassSettings> Items;
  bool TryLockFirst() override { return true; }
  void Unlock() override {}
  uint32_t ChangeCounter() const override { return uint32_t(Items.size()) + 1; }
  int32_t Count() const override { return int32_t(Items.size()); }
  const TTrafficClassSettings& Item(int32_t Index) const override { return Items[size_t(Index)]; }
};

} // namespace corvalin::test
