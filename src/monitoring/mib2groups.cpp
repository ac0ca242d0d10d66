/*
 * Fills the scalar MIB-II groups from two sources: four kernel groups share one class driven by a
 * node table, and the snmp group reads the agent's own counters. The constructors add the nodes,
 * set an update callback and only then join the agent; the destructors leave it. On an update a
 * kernel group reads its section of the file into name and value pairs and stores those whose
 * names its table knows, so a node the section lacks keeps its earlier value.
 */
#include "monitoring/mib2groups.h"

#include "foundation/textfile.h"
#include "monitoring/corvalinsnmpserver.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace corvalin
{

namespace
{

// Rows are matched by KernelName, so their order is free, but SubId must be the object's number in
// the MIB. 20 to 22 are left out because MIB-II puts tables there; 23 has no kernel name and stays
// at 0.
const TKernelStatsNode IPNodes[] = {
    {"Forwarding", 1, nkInteger, 1},        {"DefaultTTL", 2, nkInteger, 255},
    {"InReceives", 3, nkCounter32, 0},      {"InHdrErrors", 4, nkCounter32, 0},
    {"InAddrErrors", 5, nkCounter32, 0},    {"ForwDatagrams", 6, nkCounter32, 0},
    {"InUnknownProtos", 7, nkCounter32, 0}, {"InDiscards", 8, nkCounter32, 0},
    {"InDelivers", 9, nkCounter32, 0},      {"OutRequests", 10, nkCounter32, 0},
    {"OutDiscards", 11, nkCounter32, 0},    {"OutNoRoutes", 12, nkCounter32, 0},
    {"ReasmTimeout", 13, nkInteger, 0},     {"ReasmReqds", 14, nkCounter32, 0},
    {"ReasmOKs", 15, nkCounter32, 0},       {"ReasmFails", 16, nkCounter32, 0},
    {"FragOKs", 17, nkCounter32, 0},        {"FragFails", 18, nkCounter32, 0},
    {"FragCreates", 19, nkCounter32, 0},    {nullptr, 23, nkCounter32, 0},
};

const TKernelStatsNode ICMPNodes[] = {
    {"InMsgs", 1, nkCounter32, 0},           {"InErrors", 2, nkCounter32, 0},
    {"InDestUnreachs", 3, nkCounter32, 0},   {"InTimeExcds", 4, nkCounter32, 0},
    {"InParmProbs", 5, nkCounter32, 0},      {"InSrcQuenchs", 6, nkCounter32, 0},
    {"InRedirects", 7, nkCounter32, 0},      {"InEchos", 8, nkCounter32, 0},
    {"InEchoReps", 9, nkCounter32, 0},       {"InTimestamps", 10, nkCounter32, 0},
    {"InTimestampReps", 11, nkCounter32, 0}, {"InAddrMasks", 12, nkCounter32, 0},
    {"InAddrMaskReps", 13, nkCounter32, 0},  {"OutMsgs", 14, nkCounter32, 0},
    {"OutErrors", 15, nkCounter32, 0},       {"OutDestUnreachs", 16, nkCounter32, 0},
    {"OutTimeExcds", 17, nkCounter32, 0},    {"OutParmProbs", 18, nkCounter32, 0},
    {"OutSrcQuenchs", 19, nkCounter32, 0},   {"OutRedirects", 20, nkCounter32, 0},
    {"OutEchos", 21, nkCounter32, 0},        {"OutEchoReps", 22, nkCounter32, 0},
    {"OutTimestamps", 23, nkCounter32, 0},   {"OutTimestampReps", 24, nkCounter32, 0},
    {"OutAddrMasks", 25, nkCounter32, 0},    {"OutAddrMaskReps", 26, nkCounter32, 0},
};

// MaxConn starts at -1, the MIB's value for a limit that is not fixed, and 13 is left out because
// it is the connection table. CurrEstab can fall as well as rise, hence a gauge.
const TKernelStatsNode TCPNodes[] = {
    {"RtoAlgorithm", 1, nkInteger, 1},   {"RtoMin", 2, nkInteger, 300},
    {"RtoMax", 3, nkInteger, 60000},     {"MaxConn", 4, nkInteger, -1},
    {"ActiveOpens", 5, nkCounter32, 0},  {"PassiveOpens", 6, nkCounter32, 0},
    {"AttemptFails", 7, nkCounter32, 0}, {"EstabResets", 8, nkCounter32, 0},
    {"CurrEstab", 9, nkGauge32, 0},      {"InSegs", 10, nkCounter32, 0},
    {"OutSegs", 11, nkCounter32, 0},     {"RetransSegs", 12, nkCounter32, 0},
    {"InErrs", 14, nkCounter32, 0},      {"OutRsts", 15, nkCounter32, 0},
};

const TKernelStatsNode UDPNodes[] = {
    {"InDatagrams", 1, nkCounter32, 0},
    {"NoPorts", 2, nkCounter32, 0},
    {"InErrors", 3, nkCounter32, 0},
    {"OutDatagrams", 4, nkCounter32, 0},
};

// The section's two lines ("Ip: Forwarding DefaultTTL ..." and the values)
// as name and value pairs.
std::vector<std::pair<std::string, int64_t>> ReadSection(const std::string& Path, const std::string& Section)
{
  std::vector<std::pair<std::string, int64_t>> Values;
  std::string Text;
  try
  {
    Text = FileToString(Path);
  }
  catch (const std::exception&)
  {
    return Values; // a kernel without the file: the fixed values stay
  }
  std::istringstream Lines(Text);
  std::string Line;
  std::vector<std::string> Names;
  // The colon keeps similar sections apart: "Icmp:" does not match a line that starts with
  // "IcmpMsg:".
  const std::string Prefix = Section + ":";
  while (std::getline(Lines, Line))
  {
    if (Line.compare(0, Prefix.size(), Prefix) != 0)
      continue;
    std::istringstream Words(Line.substr(Prefix.size()));
    std::vector<std::string> Fields;
    for (std::string Word; Words >> Word;)
      Fields.push_back(Word);
    // The first matching line gives the column names and the second the values. With the names
    // Forwarding DefaultTTL and the values 1 64, the result is the pairs Forwarding 1 and
    // DefaultTTL 64.
    if (Names.empty())
    {
      Names = std::move(Fields);
      continue;
    }
    // Stops at the shorter of the two lines, so a value without a name or a name without a value
    // is dropped.
    for (size_t I = 0; I < Fields.size() && I < Names.size(); ++I)
    {
      int64_t Number = 0;
      const char* End = Fields[I].data() + Fields[I].size();
      // A word counts only if it is a number to its last character; one such as 12x is skipped and
      // its node keeps the value it had.
      if (std::from_chars(Fields[I].data(), End, Number).ptr == End)
        Values.emplace_back(Names[I], Number);
    }
    break;
  }
  return Values;
}

} // namespace

TCorvalinKernelStats::TCorvalinKernelStats(TCorvalinSNMPServer& Agent, TSNMPOID Prefix, const char* Section,
                                           const TKernelStatsNode* Nodes, size_t Count, std::string Path)
    : TCorvalinSNMPGroup(Agent, std::move(Prefix), 0), FSection(Section), FNodes(Nodes), FCount(Count),
      FPath(std::move(Path))
{
  // The cast wraps a negative initial value, so -1 is passed on as a 64-bit word of all ones.
  for (size_t I = 0; I < FCount; ++I)
    AddNode(FNodes[I].SubId, FNodes[I].Kind, static_cast<uint64_t>(FNodes[I].Initial));
  SetOnUpdate([this] { ReadKernelCounters(); });
  Join();
}

TCorvalinKernelStats::~TCorvalinKernelStats()
{
  // Done here, while FPath and the table fields that the update callback reads still exist.
  Leave();
}

void TCorvalinKernelStats::ReadKernelCounters()
{
  // Names the table lacks are ignored. Rows without a kernel name are passed over before the
  // comparison, because a std::string must not be compared with a null pointer.
  for (const auto& [Name, Value] : ReadSection(FPath, FSection))
    for (size_t I = 0; I < FCount; ++I)
      if (FNodes[I].KernelName && Name == FNodes[I].KernelName)
        SetNodeValue(FNodes[I].SubId, static_cast<uint64_t>(Value));
}

TCorvalinIPStats::TCorvalinIPStats(TCorvalinSNMPServer& Agent, std::string Path)
    : TCorvalinKernelStats(Agent, MakeSNMPOID({1, 3, 6, 1, 2, 1, 4}), "Ip", IPNodes, std::move(Path))
{
}

TCorvalinICMPStats::TCorvalinICMPStats(TCorvalinSNMPServer& Agent, std::string Path)
    : TCorvalinKernelStats(Agent, MakeSNMPOID({1, 3, 6, 1, 2, 1, 5}), "Icmp", ICMPNodes, std::move(Path))
{
}

TCorvalinTCPStats::TCorvalinTCPStats(TCorvalinSNMPServer& Agent, std::string Path)
    : TCorvalinKernelStats(Agent, MakeSNMPOID({1, 3, 6, 1, 2, 1, 6}), "Tcp", TCPNodes, std::move(Path))
{
}

TCorvalinUDPStats::TCorvalinUDPStats(TCorvalinSNMPServer& Agent, std::string Path)
    : TCorvalinKernelStats(Agent, MakeSNMPOID({1, 3, 6, 1, 2, 1, 7}), "Udp", UDPNodes, std::move(Path))
{
}

TCorvalinSNMPStats::TCorvalinSNMPStats(TCorvalinSNMPServer& Agent)
    : TCorvalinSNMPGroup(Agent, MakeSNMPOID({1, 3, 6, 1, 2, 1, 11}), 0)
{
  // MIB-II leaves the numbers 7 and 23 unused in this group.
  for (uint32_t SubId = 1; SubId <= 29; ++SubId)
    if (SubId != 7 && SubId != 23)
      AddNode(SubId, nkCounter32);
  AddNode(30, nkInteger, 0); // snmpEnableAuthenTraps: no traps
  SetOnUpdate(
      [this]
      {
        const TSNMPCounters& Counts = this->Agent().Counters();
        // Only these objects have a counter to read; the others keep the value they were added
        // with.
        const std::pair<uint32_t, const std::atomic<uint32_t>*> Fields[] = {
            {1, &Counts.InPkts},          {2, &Counts.OutPkts},
            {3, &Counts.InBadVersions},   {4, &Counts.InBadCommunityNames},
            {6, &Counts.InASNParseErrs},  {13, &Counts.InTotalReqVars},
            {15, &Counts.InGetRequests},  {16, &Counts.InGetNexts},
            {17, &Counts.InSetRequests},  {20, &Counts.OutTooBigs},
            {21, &Counts.OutNoSuchNames}, {28, &Counts.OutGetResponses},
        };
        for (const auto& [SubId, Counter] : Fields)
          SetNodeValue(SubId, Counter->load(std::memory_order_relaxed));
      });
  Join();
}

TCorvalinSNMPStats::~TCorvalinSNMPStats()
{
  Leave();
}

} // namespace corvalin
