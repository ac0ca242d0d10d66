// The SSH CLI listener as the SSH command line settings reach it, attached
// to the settings for the control's life: made after the listener and freed
// before it, it detaches itself first.
#pragma once

#include "appliance/sshclilistenercontrol.h"

namespace corvalin
{

class TSSHCLIListenerThread;
class TSSHCLILocalService;

class TSSHCLIListenerControl final : public ISSHCLIListenerControl
{
public:
  TSSHCLIListenerControl(TSSHCLIListenerThread& Listener, TSSHCLILocalService* Settings);
  ~TSSHCLIListenerControl() override;
  TSSHCLIListenerControl(const TSSHCLIListenerControl&) = delete;
  TSSHCLIListenerControl& operator=(const TSSHCLIListenerControl&) = delete;

  void FlushBindings() override;
  bool AddListener(const std::string& Address, int32_t Port) override;
  void SetColorScheme(TSSHCLIColorSchemes Scheme) override;
  // Logs the key's SHA-256 fingerprint (public) with the change.
  void UpdateHostKey(const std::string& KeyText) override;

private:
  TSSHCLIListenerThread& FListener;
  TSSHCLILocalService* FSettings;
};

} // namespace corvalin
