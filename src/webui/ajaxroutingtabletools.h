// "routingtable" and "fullroutingtable": the dynamic routing's route tables
// as text. "Corvalin" holds the routes exchanged with the peers and offered
// to the routing daemons, "Zebra" those the daemons handed over. The
// listings are taken on the zebra control thread (see
// dynamicrouting/zebratablesnapshots.h) and written from that copy, under
// the table's own heading line (TZebraRouting::RouteHeadingText); both tools
// answer in one reply that the browser repeats with "refresh".
#pragma once

#include "webui/ajaxconfigtool.h"

#include <cstdint>
#include <string>

namespace corvalin
{

struct TZebraTableListing;

class TAJAXConfigRoutingTableTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;

private:
  // The routes learned from the protocol's daemons and those offered to
  // them.
  void WriteProtocolRoutes(int32_t RouteType);
  void WriteDynamicRoutes();
};

class TAJAXConfigFullRoutingTableTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

// The route type a per-protocol source object lists (6 OSPF, 7 OSPF6, 9 BGP,
// 4 RIP, 5 RIPNG), -1 for any other object.
int32_t ProtocolRouteType(const TPersistent* Object);

} // namespace corvalin
