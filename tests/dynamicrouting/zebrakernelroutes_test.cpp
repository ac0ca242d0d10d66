/*
 * Adds and deletes real kernel routes over netlink and reads the result back from /proc/net/route.
 * All of it happens in a forked child with its own network namespace and tun0 device, so the
 * machine's routes stay untouched. The child reports through its exit code, which the parent turns
 * into a pass, a skip or a failure.
 */
#include "dynamicrouting/zebrakernelroutes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace corvalin
{
namespace
{

// In a child of the test, in a network namespace of its own with a tun0 up.
bool MakeTun0InOwnNamespace(int& Tun)
{
  // Needs privileges; without them the test is skipped.
  if (::unshare(CLONE_NEWNET) != 0)
    return false;
  Tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (Tun < 0)
    return false;
  ifreq Request{};
  std::strncpy(Request.ifr_name, "tun0", IFNAMSIZ - 1);
  Request.ifr_flags = IFF_TUN | IFF_NO_PI;
  const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The request now holds the device's current flags, so IFF_UP is added to them instead of
  // replacing them.
  bool Up =
      ::ioctl(Tun, TUNSETIFF, &Request) == 0 && Socket >= 0 && ::ioctl(Socket, SIOCGIFFLAGS, &Request) == 0;
  Request.ifr_flags |= IFF_UP;
  Up = Up && ::ioctl(Socket, SIOCSIFFLAGS, &Request) == 0;
  // Only the helper socket is closed. The caller keeps Tun open, since the device and its routes
  // vanish with that descriptor.
  if (Socket >= 0)
    ::close(Socket);
  return Up;
}

// The IPv4 routes of tun0 as "destination-hex metric" lines.
std::string Tun0IPv4Routes()
{
  std::ifstream In("/proc/net/route");
  std::string Line, Out;
  // Skips the column titles.
  std::getline(In, Line);
  while (std::getline(In, Line))
  {
    std::istringstream Fields(Line);
    std::string Device, Destination, Gateway, Flags, RefCnt, Use, Metric, Mask;
    Fields >> Device >> Destination >> Gateway >> Flags >> RefCnt >> Use >> Metric >> Mask;
    if (Device == "tun0")
      Out += Destination + "/" + Mask + " " + Metric + ";";
  }
  return Out;
}

// Returns 0 for success, 77 when no namespace could be set up, and otherwise the number of the
// step that failed.
int CheckNetlinkRoad()
{
  int Tun = -1;
  if (!MakeTun0InOwnNamespace(Tun))
    return 77;
  TNetlinkKernelRoutes Road;
  if (!Road.UsesNetlink())
    return 2;
  TIPv4orV6Address Network{};
  StrToAddress("10.1.0.0", Network);
  const auto Route = MakeZebraKernelRoute(Network, 16, nullptr, 25, "tun0");
  // Without a gateway the text has no "via" part.
  if (Route.Text != "10.1.0.0/16 proto zebra metric 25 dev tun0")
    return 3;
  StrToAddress("10.2.0.0", Network);
  const auto NoMetric = MakeZebraKernelRoute(Network, 24, nullptr, 0, "tun0");
  if (!Road.AddRoute(Route) || !Road.AddRoute(NoMetric))
    return 4;
  if (Road.AddRoute(Route))
    return 5; // the same route twice is refused, as "ip route add" refuses it
  // Little-endian hex of the network and mask, as the kernel lists them.
  if (Tun0IPv4Routes() != "0000010A/0000FFFF 25;0000020A/00FFFFFF 0;")
  {
    std::fprintf(stderr, "tun0 routes: %s\n", Tun0IPv4Routes().c_str());
    return 6;
  }
  // The second delete must fail, which proves that the first one removed the route.
  if (!Road.DeleteRoute(Route) || Road.DeleteRoute(Route))
    return 7;
  if (Tun0IPv4Routes() != "0000020A/00FFFFFF 0;")
    return 8;
  StrToAddress("10.3.0.0", Network);
  if (Road.AddRoute(MakeZebraKernelRoute(Network, 16, nullptr, 5, "nosuchdevice")))
    return 9;
  ::close(Tun);
  return 0;
}

TEST(NetlinkKernelRoutes, AddsAndDeletesInANamespaceOfItsOwn)
{
  // The child leaves by _exit, so it runs none of the exit handlers inherited from the test
  // process.
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0)
    ::_exit(CheckNetlinkRoad());
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  // A child killed by a signal has no exit code to interpret.
  ASSERT_TRUE(WIFEXITED(Status));
  if (WEXITSTATUS(Status) == 77)
    GTEST_SKIP() << "no network namespace of our own (root needed)";
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "the step that failed";
}

} // namespace
} // namespace corvalin
