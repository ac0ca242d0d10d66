// Hangs a settings object into the configuration root and takes it out again
// when the stop frees it, so the root never points at a freed object and the
// object's last change notifications never reach a root that is gone.
#pragma once

#include "appliance/masterconfigobject.h"

namespace corvalin
{

template <typename TChild, typename TSlot>
class TChildPublication
{
public:
  using TSetter = void (TMasterConfigObject::*)(TSlot*);

  TChildPublication(TMasterConfigObject* Master, TChild& Child, TSetter Setter)
      : FMaster(Master), FChild(Child), FSetter(Setter)
  {
    if (!FMaster)
      return;
    Child.SetOwner(FMaster);
    (FMaster->*FSetter)(&Child);
  }
  ~TChildPublication()
  {
    if (!FMaster)
      return;
    (FMaster->*FSetter)(nullptr);
    FChild.SetOwner(nullptr);
  }
  TChildPublication(const TChildPublication&) = delete;
  TChildPublication& operator=(const TChildPublication&) = delete;

private:
  TMasterConfigObject* FMaster;
  TChild& FChild;
  TSetter FSetter;
};

} // namespace corvalin
