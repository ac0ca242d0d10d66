/*
 * Passes what the SSH command line settings ask of the listener on to it, and stops host key
 * updates that are empty or change nothing.
 */
#include "cli/sshclilistenercontrol.h"

#include "appliance/sshclilocalservice.h"
#include "cli/sshconnection.h"
#include "cli/sshlistener.h"
#include "foundation/log.h"

namespace corvalin
{

TSSHCLIListenerControl::TSSHCLIListenerControl(TSSHCLIListenerThread& Listener, TSSHCLILocalService* Settings)
    : FListener(Listener), FSettings(Settings)
{
  if (FSettings)
    FSettings->SetListener(this);
}

TSSHCLIListenerControl::~TSSHCLIListenerControl()
{
  // Detach only while the settings still point to this control, so that another one attached in
  // the meantime stays attached.
  if (FSettings && FSettings->Listener() == this)
    FSettings->SetListener(nullptr);
}

void TSSHCLIListenerControl::FlushBindings()
{
  FListener.FlushBindings();
}

bool TSSHCLIListenerControl::AddListener(const std::string& Address, int32_t Port)
{
  return FListener.AddListener(Address, Port, "", true);
}

void TSSHCLIListenerControl::SetColorScheme(TSSHCLIColorSchemes Scheme)
{
  FListener.SetColorScheme(Scheme);
}

void TSSHCLIListenerControl::UpdateHostKey(const std::string& KeyText)
{
  if (KeyText.empty())
    return;
  // A key the listener already has is neither logged nor passed on again.
  if (KeyText == FListener.HostKeyText())
    return;
  const std::string Fingerprint = SSHHostKeyFingerprint(KeyText);
  if (!Fingerprint.empty())
    LogFmt(lsInformational, "SSH CLI host key fingerprint: ", Fingerprint);
  FListener.UpdateHostKey(KeyText);
}

} // namespace corvalin
