// The zebra server reads whatever a local routing daemon sends: every input
// is the byte stream of two daemons' connections (the first byte says how
// many 16-byte units go to the first), which the control thread polls to the
// end of the stream. Both connections must end without a crash, a read
// outside a message or a record lost from the route pool.
#include "dynamicrouting/basiczebracontrol.h"
#include "dynamicrouting/corvalinzebraserver.h"
#include "dynamicrouting/zebrarouting.h"
#include "tests/dynamicrouting/zebrafakekernel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{

using namespace corvalin;

struct TWorld
{
  TWorld() : Control(Settings())
  {
    TIPv4orV6Address Address{};
    StrToAddress("10.0.12.1", Address);
    Control.InterfaceTable().AddAddress(12, Address, {}, 24);
    const char* Networks[] = {"10.50.1.0", "192.168.9.0"};
    for (int32_t i = 0; i < 2; ++i)
    {
      TZebraRoute* Route = Control.RoutePool().NewRoute();
      StrToAddress(Networks[i], Route->Network);
      Route->PrefixLength = 24;
      Route->TargetID = i == 0 ? 7 : Control.LANTargetID();
      Route->RouteType = zrCorvalin;
      Route->Distributed = ZebraDistributed;
      Route->Family = 2;
      Control.ExchangeTable().AddRoute(Route);
    }
    Control.SetTargetUp(7, true);
    BaseRoutes = Control.RoutePool().RoutesInUse();
  }
  TZebraControlSettings Settings()
  {
    TZebraControlSettings Settings;
    Settings.Kernel = &Kernel;
    Settings.V6TransferNetwork = "fd00:23::/112";
    return Settings;
  }
  // eth0 with VLAN 12 beside it, tun0.
  test::TFakeZebraKernel Kernel = test::TFakeZebraKernel::Appliance();
  TBasicZebraControl Control;
  int64_t BaseRoutes = 0;
};

// The daemon's end: its whole stream written, then its end of writing.
int OpenConnection(TWorld& World, const uint8_t* Data, size_t Size)
{
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
    std::abort();
  int Big = 1 << 20;
  setsockopt(Pair[0], SOL_SOCKET, SO_SNDBUF, &Big, sizeof Big);
  setsockopt(Pair[0], SOL_SOCKET, SO_RCVBUF, &Big, sizeof Big);
  setsockopt(Pair[1], SOL_SOCKET, SO_SNDBUF, &Big, sizeof Big);
  if (Size > 0 && write(Pair[0], Data, Size) != static_cast<ssize_t>(Size))
    std::abort();
  shutdown(Pair[0], SHUT_WR);
  fcntl(Pair[0], F_SETFL, O_NONBLOCK);
  auto Server = std::make_unique<TCorvalinZebraServer>(std::make_unique<TTCPSocket>(Pair[1]), World.Control);
  if (!World.Control.AddClient(std::move(Server)))
    std::abort();
  return Pair[0];
}

void Drain(int Descriptor)
{
  uint8_t Sink[65536];
  while (read(Descriptor, Sink, sizeof Sink) > 0)
  {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TWorld World;
  if (Size > 65536)
    return 0;
  const size_t Split = Size == 0 ? 0 : std::min<size_t>(Size - 1, size_t(Data[0]) * 16);
  const int First = OpenConnection(World, Data + (Size == 0 ? 0 : 1), Split);
  const int Second =
      OpenConnection(World, Data + (Size == 0 ? 0 : 1) + Split, Size == 0 ? 0 : Size - 1 - Split);
  for (int32_t Pass = 0; World.Control.ClientCount() > 0; ++Pass)
  {
    // Every pass reads at least one message or the end of one stream.
    if (Pass > 1000)
      std::abort();
    World.Control.PollClients(0);
    Drain(First);
    Drain(Second);
  }
  World.Control.DaemonTable().GetAllRoutesAsText();
  close(First);
  close(Second);
  // The daemons' routes left with them; nothing else is held.
  if (World.Control.DaemonTable().RouteCount() != 0 ||
      World.Control.RoutePool().RoutesInUse() != World.BaseRoutes)
    std::abort();
  return 0;
}
