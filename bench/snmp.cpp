// The SNMP agent's request handling over a registry of 10,000 values (the
// size of 500 interfaces with both tables): GetNext and GetBulk with 25
// repetitions from random places, decoded, answered and encoded; and the
// publishing of an unchanged counter, which must cost one comparison and
// no sort. Baseline in the same run: the same lookups in a std::map keyed by
// the sub-identifiers (the lookup alone, no codec).
#include "monitoring/snmpmessage.h"
#include "monitoring/snmpregistry.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace corvalin;

// 500 rows times 20 columns give the 10,000 values.
constexpr uint32_t Rows = 500;
constexpr uint32_t Columns = 20;

// The column comes before the row, so in name order a whole column precedes the next: the name
// after column 3, row 500 is column 4, row 1.
std::vector<uint32_t> NameOf(uint32_t Column, uint32_t Row)
{
  return {1, 3, 6, 1, 2, 1, 2, 2, 1, Column, Row};
}

const TSNMPRegistry& Registry()
{
  // Built once, on first use, and shared as a constant by the benchmarks. Those that set values
  // work on their own copy. The loops insert the names in ascending order.
  static const TSNMPRegistry Fixed = []
  {
    TSNMPRegistry R;
    for (uint32_t Column = 1; Column <= Columns; ++Column)
      for (uint32_t Row = 1; Row <= Rows; ++Row)
        R.SetNumber(MakeSNMPOID(NameOf(Column, Row)), stCounter32, Row * Column * 1000);
    return R;
  }();
  return Fixed;
}

// Encodes from the inside out, because each BER header states the length of the content behind it
// and that must be known first.
std::string Request(uint8_t PDU, const std::vector<uint32_t>& Name, int32_t MaxRepetitions)
{
  std::string Binding;
  AppendBEROID(Binding, Name);
  // An empty NULL value, as a request carries no values. The explicit length is needed because the
  // second byte is zero and would otherwise end the string early.
  Binding += std::string("\x05\x00", 2);
  std::string List;
  AppendBERHeader(List, stSequence, Binding.size());
  List += Binding;
  std::string PDUContent;
  // The request ID, followed by two integers whose meaning depends on the PDU: error status and
  // error index for GetNext, non-repeaters and maximum repetitions for GetBulk. That is why
  // GetNext passes 0 for MaxRepetitions.
  AppendBERInteger(PDUContent, 12345);
  AppendBERInteger(PDUContent, 0);
  AppendBERInteger(PDUContent, MaxRepetitions);
  AppendBERHeader(PDUContent, stSequence, List.size());
  PDUContent += List;
  std::string Message;
  // Version 1 on the wire means SNMPv2c; GetBulk doesn't exist in SNMPv1.
  AppendBERInteger(Message, 1);
  // The 6 is the length of the community string below, which must also match the one Handle passes
  // to HandleSNMPRequest.
  AppendBERHeader(Message, stOctetString, 6);
  Message += "public";
  AppendBERHeader(Message, PDU, PDUContent.size());
  Message += PDUContent;
  std::string Whole;
  AppendBERHeader(Whole, stSequence, Message.size());
  return Whole + Message;
}

// Requests are encoded ahead of the timed loop. The seed is the same one BM_StdMapNext uses.
std::vector<std::string> Requests(uint8_t PDU, int32_t MaxRepetitions)
{
  std::mt19937 Random(7);
  std::vector<std::string> Out;
  for (int I = 0; I < 1024; ++I)
    Out.push_back(Request(PDU, NameOf(1 + Random() % Columns, 1 + Random() % Rows), MaxRepetitions));
  return Out;
}

void Handle(benchmark::State& State, uint8_t PDU, int32_t MaxRepetitions)
{
  const TSNMPRegistry& R = Registry();
  const std::vector<std::string> All = Requests(PDU, MaxRepetitions);
  uint8_t Reply[SNMPMaxDatagram];
  size_t I = 0;
  size_t Bytes = 0;
  for (auto _ : State)
  {
    // The mask works because there are 1024 requests, a power of two: index 1024 wraps to 0.
    // Changing that count means changing the mask.
    const std::string& One = All[I++ & 1023];
    const size_t Length = HandleSNMPRequest(R, "public", reinterpret_cast<const uint8_t*>(One.data()),
                                            One.size(), Reply, sizeof(Reply));
    // Sums the reply lengths, so the rate reported is that of encoded answers and not of requests.
    Bytes += Length;
    benchmark::DoNotOptimize(Reply[0]);
  }
  State.SetBytesProcessed(static_cast<int64_t>(Bytes));
}

void BM_AgentGetNext(benchmark::State& State)
{
  Handle(State, stGetNextRequest, 0);
}
BENCHMARK(BM_AgentGetNext);

void BM_AgentGetBulk25(benchmark::State& State)
{
  Handle(State, stGetBulkRequest, 25);
}
BENCHMARK(BM_AgentGetBulk25);

std::map<std::vector<uint32_t>, std::string> StdRegistry()
{
  std::map<std::vector<uint32_t>, std::string> Map;
  const TSNMPRegistry& R = Registry();
  for (int32_t I = 0; I < R.Count(); ++I)
    Map.emplace(R.At(I).OID.SubIds, R.At(I).Encoded);
  return Map;
}

// Baseline: the next names alone, in a std::map.
void BM_StdMapNext(benchmark::State& State, int32_t Steps)
{
  const auto Map = StdRegistry();
  std::mt19937 Random(7);
  std::vector<std::vector<uint32_t>> Names;
  for (int I = 0; I < 1024; ++I)
    Names.push_back(NameOf(1 + Random() % Columns, 1 + Random() % Rows));
  size_t I = 0;
  for (auto _ : State)
  {
    // upper_bound finds the first name strictly after the given one, which is what GetNext asks
    // for. For the very last name it returns end, and the round then adds no bytes.
    auto It = Map.upper_bound(Names[I++ & 1023]);
    size_t Bytes = 0;
    for (int32_t Step = 0; Step < Steps && It != Map.end(); ++Step, ++It)
      Bytes += It->second.size();
    benchmark::DoNotOptimize(Bytes);
  }
}
// The last argument is Steps: 1 stands beside GetNext and 25 beside GetBulk with 25 repetitions.
BENCHMARK_CAPTURE(BM_StdMapNext, next, 1);
BENCHMARK_CAPTURE(BM_StdMapNext, bulk25, 25);

void BM_SetUnchangedCounter(benchmark::State& State)
{
  TSNMPRegistry R = Registry();
  const TSNMPOID Name = MakeSNMPOID(NameOf(10, 250));
  // Must equal what Registry stored for column 10, row 250, that is 250 * 10 * 1000 = 2500000. Any
  // other value would make the first round a real change.
  const int64_t Value = 250 * 10 * 1000;
  for (auto _ : State)
    benchmark::DoNotOptimize(R.SetNumber(Name, stCounter32, Value));
  // Setting an equal value must not mark the registry for sorting; if it did, the figure would be
  // for the wrong path.
  if (R.Dirty())
    State.SkipWithError("the registry was left unsorted");
}
BENCHMARK(BM_SetUnchangedCounter);

void BM_SetChangedCounter(benchmark::State& State)
{
  TSNMPRegistry R = Registry();
  const TSNMPOID Name = MakeSNMPOID(NameOf(10, 250));
  int64_t Value = 0;
  // Counting up before each call makes every value differ from the one stored in the round before,
  // so no round takes the unchanged path.
  for (auto _ : State)
    benchmark::DoNotOptimize(R.SetNumber(Name, stCounter32, ++Value));
}
BENCHMARK(BM_SetChangedCounter);

// Baseline: finding the entry in a std::map and comparing its value.
void BM_StdMapSetUnchanged(benchmark::State& State)
{
  auto Map = StdRegistry();
  const std::vector<uint32_t> Name = NameOf(10, 250);
  const std::string Encoded = Map.at(Name);
  for (auto _ : State)
  {
    // The name is already in the map, so this is a lookup and inserts nothing. The stored text
    // equals Encoded, so the assignment below isn't reached and the cost is the search plus one
    // comparison.
    auto& Stored = Map[Name];
    if (Stored != Encoded)
      Stored = Encoded;
    benchmark::DoNotOptimize(Stored);
  }
}
BENCHMARK(BM_StdMapSetUnchanged);

} // namespace
