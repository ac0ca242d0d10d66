/*
 * Hands every call of the configurator's bus interface straight on to the web UI's handler with
 * the same arguments, so session and instance state stays in FBus and the adapter adds no checks
 * of its own.
 */
#include "configeditors/ajaxmessagebusadapter.h"

#include "webui/ajaxmessagehandler.h"

namespace corvalin
{

std::string TAjaxMessageBusAdapter::CreateTempInstance(const std::string& SessionID)
{
  return FBus.CreateTempInstance(SessionID);
}

void TAjaxMessageBusAdapter::AttachInstance(const std::string& SessionID, const std::string& Name)
{
  FBus.AttachInstance(SessionID, Name);
}

void TAjaxMessageBusAdapter::DestroyInstance(const std::string& SessionID, const std::string& Name)
{
  FBus.DestroyInstance(SessionID, Name);
}

bool TAjaxMessageBusAdapter::FetchMessages(const std::string& SessionID, std::vector<std::string>& Items)
{
  return FBus.FetchMessages(SessionID, Items);
}

void TAjaxMessageBusAdapter::OpenSession(const std::string& SessionID, int64_t NextLogID)
{
  FBus.OpenSession(SessionID, NextLogID);
}

void TAjaxMessageBusAdapter::CloseSession(const std::string& SessionID)
{
  // The handler's name for this is EndSession; a session closed here was announced to it through
  // OpenSession.
  FBus.EndSession(SessionID);
}

void TAjaxMessageBusAdapter::Post(const std::string& Instance, const std::string& Fragment, bool Close)
{
  // Becomes PostMessage on the handler, with the arguments in the same order.
  FBus.PostMessage(Instance, Fragment, Close);
}

void TAjaxMessageBusAdapter::PostObjectChanged(TConfigurableBase* Object)
{
  FBus.PostObjectChanged(Object);
}

} // namespace corvalin
