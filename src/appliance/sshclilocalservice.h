// "SSHCLI": the settings of the SSH command line service: whether it runs,
// its host key (a secret: written, never read back through the user
// interfaces nor logged) and colour scheme, and, in the router's variant, who
// may connect. The router variant binds port 22 of the tunnel device's
// address at each apply.
//
// A device without a host key gets a new RSA key of 2048 bits at the load
// (and whenever "GenerateNewHostkey" is written); the listener serves it with
// SHA-2 signatures (rsa-sha2-256/512). A key text that does not load is
// refused and the old key stays.
#pragma once

#include "appliance/localserviceacls.h"
#include "appliance/localservices.h"
#include "appliance/sshclicolorscheme.h"
#include "appliance/sshclilistenercontrol.h"

#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TSSHCLILocalService : public TLocalService
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Makes a new private key text; empty when none could be made.
  using THostKeyGenerator = std::function<std::string()>;

  TSSHCLILocalService();

  const std::string& GetHostkey() const { return FHostkey; }
  void SetHostkey(const std::string& Value);
  TSSHCLIColorSchemes GetColorScheme() const { return FColorScheme; }
  void SetColorScheme(TSSHCLIColorSchemes Value);
  void SetGenerateNewHostkey(bool Value);

  void Loaded() override;

  // None detaches.
  void SetListener(ISSHCLIListenerControl* Listener) { FListener = Listener; }
  ISSHCLIListenerControl* Listener() const { return FListener; }
  void SetHostKeyGenerator(THostKeyGenerator Generator) { FGenerator = std::move(Generator); }

protected:
  explicit TSSHCLILocalService(bool Enabled);

private:
  std::string FHostkey;
  TSSHCLIColorSchemes FColorScheme = csDefault;
  ISSHCLIListenerControl* FListener = nullptr;
  THostKeyGenerator FGenerator;
};

class TSSHCLIRouterLocalService : public TSSHCLILocalService
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The IPv4 address the service binds; tun0's by default.
  using TAddressSource = std::function<std::string()>;

  static constexpr int32_t Port = 22;

  TSSHCLIRouterLocalService();

  TLocalServiceACLs* GetACLs() const { return FACLs.get(); }
  void Loaded() override;
  void SetApplySettings(bool Value) override;

  void SetAddressSource(TAddressSource Source) { FAddressSource = std::move(Source); }

private:
  std::unique_ptr<TLocalServiceACLs> FACLs;
  TAddressSource FAddressSource;
};

// A new RSA private key of Bits bits as unencrypted PEM; empty on failure.
std::string GenerateRSAHostKeyText(int Bits = 2048);
// Whether Text is an unencrypted PEM private key fit to be a host key (RSA
// of 2048 bits or more, ECDSA or Ed25519), at most 16 KiB.
bool IsUsableHostKeyText(const std::string& Text);

} // namespace corvalin
