// corvalin-snmpfixture ADDRESS PORT COMMUNITY ROWS
// The daemon's SNMP agent alone, for the load comparison (bench/snmpload):
// bound to ADDRESS:PORT, switched on with COMMUNITY, with ROWS interface rows
// (ifTable and ifXTable) whose counters move at every refresh as a busy
// port's would. Prints "ready" once it serves; ends on SIGINT or SIGTERM.
#include "foundation/ipaddress.h"
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/snmpinterface.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

volatile std::sig_atomic_t GStop = 0;

void OnSignal(int)
{
  GStop = 1;
}

} // namespace

int main(int Argc, char** Argv)
{
  using namespace corvalin;
  if (Argc != 5)
  {
    std::fprintf(stderr, "usage: %s ADDRESS PORT COMMUNITY ROWS\n", Argv[0]);
    return 2;
  }
  uint32_t Address = 0;
  const int Port = std::atoi(Argv[2]);
  const int Rows = std::atoi(Argv[4]);
  if (!StrToIPv4(Argv[1], Address) || Port <= 0 || Port > 65535 || Rows < 0 || Rows > 5000)
  {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  TCorvalinSNMPServer Agent(0, 0, 0, Argv[3]);
  Agent.SetSysDescr("Corvalin VPN Router");
  Agent.SetSysObjectID(CorvalinEnterpriseOID());
  std::vector<std::unique_ptr<TCorvalinSNMPInterface>> Interfaces;
  for (int Row = 1; Row <= Rows; ++Row)
  {
    auto Interface = std::make_unique<TCorvalinSNMPInterface>(Agent, 1000 + Row);
    TCorvalinSNMPInterface* Raw = Interface.get();
    Raw->SetIfDescr("Tunnel - fixture" + std::to_string(Row));
    Raw->SetAdminStatus(1);
    Raw->SetOperStatus(1);
    auto Octets = std::make_shared<uint64_t>(uint64_t{1} << 31);
    Raw->SetOnUpdate(
        [Raw, Octets, Row]
        {
          *Octets += 1500u * static_cast<uint64_t>(Row);
          Raw->SetInOctets(*Octets);
          Raw->SetOutOctets(*Octets / 2);
          Raw->SetInUcastPkts(*Octets / 1500);
          Raw->SetOutUcastPkts(*Octets / 3000);
        });
    Raw->JoinAgent();
    Interfaces.push_back(std::move(Interface));
  }
  Agent.RegisterStaticObjects();
  Agent.Start();
  Agent.SetListenAddress(Address, static_cast<uint16_t>(Port), 0);
  Agent.SetEnabled(true);
  while (!GStop && Agent.GetBoundPort() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("ready\n");
  std::fflush(stdout);
  while (!GStop)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
