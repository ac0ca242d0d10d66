// What the AJAX configurator asks of the message bus: the message instances
// of a web session, the collection of its waiting items for a poll, the log
// position of a session, the end of a session's entries and a post to a named
// instance. The bus itself belongs to the web UI framework; this small seam
// is the one place where the configurator meets it, so the daemon's
// composition adapts the bus here and the tests give a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

class TConfigurableBase;

class TAjaxMessageBus
{
public:
  virtual ~TAjaxMessageBus() = default;

  // A new temporary instance of the session; its name.
  virtual std::string CreateTempInstance(const std::string& SessionID) = 0;
  virtual void AttachInstance(const std::string& SessionID, const std::string& Name) = 0;
  virtual void DestroyInstance(const std::string& SessionID, const std::string& Name) = 0;
  // Appends the items waiting for the session (each a complete item text);
  // true when it appended any. Nothing for a session the bus does not know.
  virtual bool FetchMessages(const std::string& SessionID, std::vector<std::string>& Items) = 0;
  // The session's log records start at NextLogID from now on.
  virtual void OpenSession(const std::string& SessionID, int64_t NextLogID) = 0;
  // The web session ended: everything the bus holds for it goes.
  virtual void CloseSession(const std::string& SessionID) = 0;
  // Fragment to every session that has Instance attached.
  virtual void Post(const std::string& Instance, const std::string& Fragment, bool Close) = 0;
  // "objectchanged" for Object's path to every browser watching it, at once.
  virtual void PostObjectChanged(TConfigurableBase* Object) = 0;
};

} // namespace corvalin
