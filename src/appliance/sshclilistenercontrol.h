// What the SSH command line settings reach of the SSH CLI listener (cli,
// built later). The command line's services attach it to the settings when
// the listener is made and detach it before the listener goes.
#pragma once

#include "appliance/sshclicolorscheme.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class ISSHCLIListenerControl
{
public:
  virtual ~ISSHCLIListenerControl() = default;
  // Closes every listening socket; running sessions go on.
  virtual void FlushBindings() = 0;
  virtual bool AddListener(const std::string& Address, int32_t Port) = 0;
  // For sessions started afterwards.
  virtual void SetColorScheme(TSSHCLIColorSchemes Scheme) = 0;
  // For connections accepted afterwards.
  virtual void UpdateHostKey(const std::string& KeyText) = 0;
};

} // namespace corvalin
