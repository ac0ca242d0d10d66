// What the web module "interfacestats" asks of the statistics stream: the
// names a client may watch, and the hand-over of an admitted client's
// socket to the writer thread.
#pragma once

#include "configeditors/interfacestatsmodule.h"

namespace corvalin
{

class TRouteRegistry;
class TTunnelStatsOutputV2Writer;

class TWriterStatsMonitorSource final : public TStatsMonitorSource
{
public:
  // Without a registry the lists are empty.
  TWriterStatsMonitorSource(TTunnelStatsOutputV2Writer& Writer, TRouteRegistry* Registry)
      : FWriter(Writer), FRegistry(Registry)
  {
  }

  std::string ListObjects(const std::string& Type) override;
  void AddMonitorConnection(std::unique_ptr<TTCPSocket> Socket, const std::string& User,
                            const std::string& Realm, int32_t Version, const std::string& PeerName,
                            const std::string& PeerAddress, std::function<void()> Extend,
                            std::function<void()> Delete) override;

private:
  TTunnelStatsOutputV2Writer& FWriter;
  TRouteRegistry* FRegistry;
};

} // namespace corvalin
