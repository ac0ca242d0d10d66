// tun0 gets its address from the routing core some time after the services
// were applied at start-up, so serving time may wait for it (the NTP file
// never listens on every address). While the NTP service waits, a tasklet
// looks once a second and applies it again once tun0 has an address. It
// applies under the configurator's lock, so never beside a user's change of
// the same settings; when the lock is busy it tries at its next run.
#pragma once

#include <cstdint>

namespace corvalin
{

class TConfigurator;
class TNTPRouterLocalService;
class TTaskletManager;

class TNTPAddressWatch
{
public:
  static constexpr int32_t IntervalMs = 1000;

  TNTPAddressWatch(TTaskletManager& Tasklets, TConfigurator& Configurator, TNTPRouterLocalService& Service);
  ~TNTPAddressWatch();
  TNTPAddressWatch(const TNTPAddressWatch&) = delete;
  TNTPAddressWatch& operator=(const TNTPAddressWatch&) = delete;

  // One look (the tasklet's run); true when it applied the service again.
  bool Check();

private:
  void Run() { Check(); }

  TTaskletManager& FTasklets;
  TConfigurator& FConfigurator;
  TNTPRouterLocalService& FService;
};

} // namespace corvalin
