// The settings of each routing daemon: OSPF, OSPF for IPv6 and BGP (with its
// neighbours) on TBaseDaemonObject, and the unpublished RIP and RIP for IPv6
// objects. Applying one writes its file, opens the firewall for its
// protocol and starts, restarts or stops it, all under the daemon control's
// lock. They belong to the dynamic routing settings, whose running flags
// decide between start and restart.
#pragma once

#include "config/configurableobject.h"
#include "dynamicrouting/bgpneighbors.h"
#include "dynamicrouting/quaggafiles.h"
#include "dynamicrouting/routingdaemoncontrol.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TDynamicRoutingSettings;

enum TEnabledZebraDaemons
{
  zdOSPF,
  zdOSPF6,
  zdBGP,
  zdRIP,
  zdRIPNG,
};
inline constexpr int ZebraDaemonKinds = 5;

class TBaseDaemonObject : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  const std::string& DaemonName() const { return FDaemonName; }
  const std::string& DisplayName() const { return FDisplayName; }
  TEnabledZebraDaemons Kind() const { return FKind; }

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value) { StoreChanged(FEnabled, Value); }
  bool GetDistributeLocalNetworks() const { return FDistributeLocalNetworks; }
  void SetDistributeLocalNetworks(bool Value) { StoreChanged(FDistributeLocalNetworks, Value); }
  bool GetRedistributeOSPF() const { return FRedistributeOSPF; }
  void SetRedistributeOSPF(bool Value) { StoreChanged(FRedistributeOSPF, Value); }
  bool GetRedistributeBGP() const { return FRedistributeBGP; }
  void SetRedistributeBGP(bool Value) { StoreChanged(FRedistributeBGP, Value); }
  bool GetRedistributeRIP() const { return FRedistributeRIP; }
  void SetRedistributeRIP(bool Value) { StoreChanged(FRedistributeRIP, Value); }
  // Any value but false starts, restarts or stops the daemon as Enabled and
  // the running flag say.
  void SetApplySettings(bool Value);

  // Writes the file and opens the firewall; false (logged) when the file
  // could not be built or written.
  bool WriteConfig();
  bool StartDaemon();
  bool RestartDaemon();
  bool StopDaemon();

  // The file's text; false with the reason logged when a value is unfit.
  virtual bool BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const = 0;

protected:
  TBaseDaemonObject(TDynamicRoutingSettings* Settings, std::string DaemonName, std::string DisplayName,
                    TEnabledZebraDaemons Kind, TRoutingFirewall Firewall, const char* WriteErrorText);
  TQuaggaDaemonValues CommonValues() const;
  TDynamicRoutingSettings* Settings() const { return FSettings; }

private:
  TDynamicRoutingSettings* FSettings;
  std::string FDaemonName;
  std::string FDisplayName;
  TEnabledZebraDaemons FKind;
  TRoutingFirewall FFirewall;
  const char* FWriteErrorText;
  bool FRedistributeRIP = false;
  bool FDistributeLocalNetworks = true;
  bool FRedistributeOSPF = false;
  bool FRedistributeBGP = false;
  bool FEnabled = false;
};

// OSPF and OSPF for IPv6 share their intervals.
class TOSPFBaseSettings : public TBaseDaemonObject
{
public:
  int32_t GetHelloInterval() const { return FHelloInterval; }
  // Values outside 1 to 65535 are ignored.
  void SetHelloInterval(int32_t Value);
  int32_t GetDeadInterval() const { return FDeadInterval; }
  void SetDeadInterval(int32_t Value);

protected:
  using TBaseDaemonObject::TBaseDaemonObject;
  TQuaggaDaemonValues IntervalValues() const;

private:
  int32_t FHelloInterval = 10;
  int32_t FDeadInterval = 40;
};

class TOSPFSettings : public TOSPFBaseSettings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TOSPFSettings(TDynamicRoutingSettings* Settings = nullptr);
  bool BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const override;
};

class TOSPF6Settings : public TOSPFBaseSettings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TOSPF6Settings(TDynamicRoutingSettings* Settings = nullptr);
  bool BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const override;
};

class TBGPSettings : public TBaseDaemonObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TBGPSettings(TDynamicRoutingSettings* Settings = nullptr);

  TBGPNeighbors* GetBGPNeighbors() const { return FNeighbors.get(); }
  uint32_t GetASNumber() const { return FASNumber; }
  void SetASNumber(uint32_t Value) { StoreChanged(FASNumber, Value); }
  // AS number 0 builds nothing: no BGP speaker runs without its own AS.
  bool BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const override;

private:
  std::unique_ptr<TBGPNeighbors> FNeighbors;
  uint32_t FASNumber = 0;
};

// RIP and RIP for IPv6: created and owned, never stored or shown, so they
// keep their defaults; their files carry no distribution settings and no
// firewall opening.
class TRIPBaseSettings : public TConfigurableObject
{
public:
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value) { StoreChanged(FEnabled, Value); }
  bool GetRedistributeOSPF() const { return FRedistributeOSPF; }
  void SetRedistributeOSPF(bool Value) { StoreChanged(FRedistributeOSPF, Value); }
  bool GetRedistributeBGP() const { return FRedistributeBGP; }
  void SetRedistributeBGP(bool Value) { StoreChanged(FRedistributeBGP, Value); }
  bool GetDistributeLocalNetworks() const { return FDistributeLocalNetworks; }
  void SetDistributeLocalNetworks(bool Value) { StoreChanged(FDistributeLocalNetworks, Value); }
  void SetApplySettings(bool Value);
  bool WriteConfig();

protected:
  TRIPBaseSettings(TDynamicRoutingSettings* Settings, const char* Router, const char* DaemonName,
                   const char* DisplayName, TEnabledZebraDaemons Kind);

private:
  TDynamicRoutingSettings* FSettings;
  const char* FRouter;
  const char* FDaemonName;
  const char* FDisplayName;
  TEnabledZebraDaemons FKind;
  bool FEnabled = false;
  bool FRedistributeOSPF = false;
  bool FRedistributeBGP = false;
  bool FDistributeLocalNetworks = false;
};

class TRIPSettings : public TRIPBaseSettings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TRIPSettings(TDynamicRoutingSettings* Settings = nullptr);
};

class TRIPNGSettings : public TRIPBaseSettings
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TRIPNGSettings(TDynamicRoutingSettings* Settings = nullptr);
};

} // namespace corvalin
