// "DynamicRouting", the router services' child that holds whether dynamic
// routing runs, whether the appliance advertises a default route, and the
// daemon objects. It keeps one running flag per daemon (what
// watchquagga.conf lists and what decides between start and restart), the
// device's own vty password of the daemons (a random secret made at first
// use, stored in the encrypted configuration and written only into their
// files), and the seams to the system: the daemon control, the LAN view and
// the zebra control thread's default route.
#pragma once

#include "appliance/dynamicroutingcontrol.h"
#include "config/configurableobject.h"
#include "dynamicrouting/routingdaemonsettings.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TDynamicRoutingSettings : public TConfigurableObject, public IDynamicRoutingControl
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TDynamicRoutingSettings(TRoutingDaemonPaths Paths = {});
  ~TDynamicRoutingSettings() override;

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value) { StoreChanged(FEnabled, Value); }
  bool GetAdvertiseDefaultRoute() const { return FAdvertiseDefaultRoute; }
  void SetAdvertiseDefaultRoute(bool Value) { StoreChanged(FAdvertiseDefaultRoute, Value); }
  TOSPFSettings* GetOSPF() const { return FOSPF.get(); }
  TOSPF6Settings* GetOSPF6() const { return FOSPF6.get(); }
  TBGPSettings* GetBGP() const { return FBGP.get(); }
  TRIPSettings* GetRIP() const { return FRIP.get(); }
  TRIPNGSettings* GetRIPNG() const { return FRIPNG.get(); }
  const std::string& GetVtyPassword() const { return FVtyPassword; }
  // One word fit for the daemons' files; anything else is refused.
  void SetVtyPassword(const std::string& Value);
  void SetApplySettings(bool Value);

  void Loaded() override;

  bool IsDaemonRunning(TEnabledZebraDaemons Kind) const { return FRunning[Kind]; }
  // A change rewrites watchquagga.conf.
  void SetDaemonRunning(TEnabledZebraDaemons Kind, bool Running);
  bool WriteWatchquaggaConfig();

  bool IsDynamicRoutingEnabled() const override { return FEnabled; }
  void StartDaemons() override;
  void StopDaemons() override;
  void RequestDaemonReapply() override;

  // The seams. The LAN view is read at every write; the default-route
  // switch is the zebra control thread's (its presence says the zebra
  // server runs); the vty password source is the system's secure random.
  TRoutingDaemonControl& Control() const { return *FControl; }
  void SetLANView(std::function<TQuaggaLANView()> Source) { FLANView = std::move(Source); }
  TQuaggaLANView LANView() const;
  void SetZebraDefaultRoute(std::function<void(bool)> Switch) { FZebraDefaultRoute = std::move(Switch); }
  void SetVtyPasswordSource(std::function<std::string()> Source) { FNewVtyPassword = std::move(Source); }
  // The head of every daemon file; makes the vty password on first use.
  TQuaggaHead Head();

private:
  void PassDefaultRoute();

  std::unique_ptr<TRoutingDaemonControl> FControl;
  std::unique_ptr<TOSPFSettings> FOSPF;
  std::unique_ptr<TBGPSettings> FBGP;
  std::unique_ptr<TRIPSettings> FRIP;
  std::unique_ptr<TRIPNGSettings> FRIPNG;
  std::unique_ptr<TOSPF6Settings> FOSPF6;
  bool FEnabled = false;
  std::array<bool, ZebraDaemonKinds> FRunning{};
  bool FAdvertiseDefaultRoute = false;
  std::string FVtyPassword;
  std::function<TQuaggaLANView()> FLANView;
  std::function<void(bool)> FZebraDefaultRoute;
  std::function<std::string()> FNewVtyPassword;
  bool FDefaultRoutePassed = false;
};

// The LAN settings as the daemons' files see them.
class TRouterLANSettings;
TQuaggaLANView QuaggaLANViewOf(const TRouterLANSettings& LAN);

} // namespace corvalin
