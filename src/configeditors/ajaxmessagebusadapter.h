// The configurator's view of the message bus (TAjaxMessageBus) served by the
// web UI's bus, so the processor's tests keep their small fake while the
// daemon runs the real, bounded bus.
#pragma once

#include "configeditors/ajaxmessagebus.h"

namespace corvalin
{

class TAjaxMessageHandler;

class TAjaxMessageBusAdapter final : public TAjaxMessageBus
{
public:
  explicit TAjaxMessageBusAdapter(TAjaxMessageHandler& Bus) : FBus(Bus) {}

  std::string CreateTempInstance(const std::string& SessionID) override;
  void AttachInstance(const std::string& SessionID, const std::string& Name) override;
  void DestroyInstance(const std::string& SessionID, const std::string& Name) override;
  bool FetchMessages(const std::string& SessionID, std::vector<std::string>& Items) override;
  void OpenSession(const std::string& SessionID, int64_t NextLogID) override;
  void CloseSession(const std::string& SessionID) override;
  void Post(const std::string& Instance, const std::string& Fragment, bool Close) override;
  void PostObjectChanged(TConfigurableBase* Object) override;

private:
  TAjaxMessageHandler& FBus;
};

} // namespace corvalin
