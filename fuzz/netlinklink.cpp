// A netlink receive of the link control thread: the walk must stay inside the
// bytes received whatever lengths and types they claim, and each new-link
// message it finds drives the link check of a watched port, whose answers
// (link, speed, duplex) come from the input too, so that every change of
// state a port can go through is reached.
//
// Input: 4 bytes of port answers (bit 0 of each: the query fails; bit 1: the
// link is up; bits 2-3: the speed class; bit 4: full duplex), used in turn
// at every query, then the netlink bytes.
#include "appliance/linkcontrol.h"
#include "appliance/netlinklinkmessages.h"

#include <cstdint>
#include <string>

namespace
{

using namespace corvalin;

class TScriptedQuery : public TLinkQuery
{
public:
  TScriptedQuery(const uint8_t* Answers) : FAnswers(Answers) {}
  bool QueryLink(const std::string&, bool& Up) override
  {
    const uint8_t A = Next();
    Up = (A & 2) != 0;
    return (A & 1) == 0;
  }
  bool QueryLinkSettings(const std::string&, uint32_t& Speed, uint8_t& Duplex) override
  {
    static constexpr uint32_t Speeds[4] = {10, 100, 1000, 0xFFFFFFFF};
    const uint8_t A = Next();
    Speed = Speeds[(A >> 2) & 3];
    Duplex = (A >> 4) & 1;
    return (A & 1) == 0;
  }
  // Interface indexes 1 and 2 are watched ports, 3 a port nobody watches.
  std::string IndexToName(int32_t Index) override
  {
    switch (Index)
    {
    case 1:
      return "eth0";
    case 2:
      return "eth1";
    case 3:
      return "eth9";
    default:
      return std::string();
    }
  }

private:
  uint8_t Next() { return FAnswers[FTurn++ % 4]; }
  const uint8_t* FAnswers;
  uint32_t FTurn = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  int64_t Sum = 0;
  const TNetlinkWalkResult Walk = WalkLinkMessages(Data, Size, [&](int32_t Index) { Sum += Index; });
  if (Walk != nwComplete && Walk != nwDone && Walk != nwTruncated)
    return 1;
  if (Size < 4)
    return 0;
  TScriptedQuery Query(Data);
  TLinkControlThread Thread(TClockSource::Real(), &Query);
  int32_t Changes = 0;
  Thread.WatchInterface("eth0", "[LAN]", [&](bool, uint32_t) { ++Changes; });
  Thread.WatchInterface("eth1", "[WAN]");
  // The same receive twice: the second finds the states the first left.
  Thread.HandleMessages(Data + 4, Size - 4);
  Thread.HandleMessages(Data + 4, Size - 4);
  TLinkInfo Info;
  if (!Thread.GetLinkInfo("eth0", Info) || Info.InterfaceName != "eth0")
    return 1;
  return Changes < 0 ? 1 : 0;
}
