/*
 * Joins the web module to the statistics writer: name lists come from the route registry, and an
 * admitted client's socket goes to the writer together with its two callbacks.
 */
#include "monitoring/interfacestatssource.h"

#include "foundation/tcpsocket.h"
#include "monitoring/tunnelstatswriter.h"

#include <utility>

namespace corvalin
{

std::string TWriterStatsMonitorSource::ListObjects(const std::string& Type)
{
  return FRegistry ? ListStatsMonitorObjects(*FRegistry, Type) : std::string();
}

void TWriterStatsMonitorSource::AddMonitorConnection(std::unique_ptr<TTCPSocket> Socket,
                                                     const std::string& User, const std::string& Realm,
                                                     int32_t Version, const std::string& PeerName,
                                                     const std::string& PeerAddress,
                                                     std::function<void()> Extend,
                                                     std::function<void()> Delete)
{
  // Socket and callbacks are passed on by move; the caller gave up the socket with its unique_ptr
  // and must not use it afterwards.
  TStatsMonitorSession Session;
  Session.Extend = std::move(Extend);
  Session.Delete = std::move(Delete);
  FWriter.AddMonitorConnection(User, Realm, std::move(Socket), Version, PeerName, PeerAddress,
                               std::move(Session));
}

} // namespace corvalin
