/*
 * Looks up an interface's index, MAC and IPv4 address, and compiles pcap expressions into a filter
 * for the socket of a derived ring. Order matters: LookUpInterface fills the MAC that FilterText
 * writes into the expression, and AttachFilter needs both an open FSocket and the handle from
 * OpenFilterCompiler. That handle and the compiled program belong to this object, and
 * CloseFilterCompiler releases them together.
 */
#include "routingcore/rawpacketinterface.h"

#include "foundation/log.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace corvalin
{

TRawPacketInterface::TRawPacketInterface() = default;

TRawPacketInterface::~TRawPacketInterface()
{
  CloseFilterCompiler();
}

void TRawPacketInterface::Close()
{
  CloseFilterCompiler();
}

bool TRawPacketInterface::OpenFilterCompiler()
{
  // The dead handle captures nothing; it gives pcap_compile the link type from which header
  // offsets are counted. FCooked must be set before the first call, because later calls keep the
  // handle.
  if (FFilterCompiler == nullptr)
    FFilterCompiler = FCooked ? pcap_open_dead(DLT_RAW, 1500) : pcap_open_dead(DLT_EN10MB, 1514);
  return FFilterCompiler != nullptr;
}

void TRawPacketInterface::FreeProgram()
{
  if (FProgram != nullptr)
  {
    // pcap_freecode releases only the instruction array; the struct that holds it goes with the
    // reset.
    pcap_freecode(FProgram.get());
    FProgram.reset();
  }
  FFilterAttached = false;
}

void TRawPacketInterface::CloseFilterCompiler()
{
  // AttachFilter compiles nothing without a handle, so there is no program to free here either.
  // Repeated calls do nothing.
  if (FFilterCompiler == nullptr)
    return;
  FreeProgram();
  pcap_close(FFilterCompiler);
  FFilterCompiler = nullptr;
}

std::string TRawPacketInterface::FilterText(const std::string& Expression, bool ExcludeOwnMAC) const
{
  if (!ExcludeOwnMAC)
    return Expression;
  char mac[18];
  std::snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", FOwnMAC[0], FOwnMAC[1], FOwnMAC[2],
                FOwnMAC[3], FOwnMAC[4], FOwnMAC[5]);
  if (Expression.empty())
    return std::string("not ether src ") + mac;
  // The parentheses keep an "or" inside Expression from getting round the MAC test: "not ether src
  // M and a or b" would accept b from our own MAC.
  return std::string("(not ether src ") + mac + ") and (" + Expression + ")";
}

bool TRawPacketInterface::AttachFilter(const std::string& Expression, bool ExcludeOwnMAC)
{
  if (FFilterCompiler == nullptr || (Expression.empty() && !ExcludeOwnMAC))
    return false;
  FreeProgram();
  const std::string text = FilterText(Expression, ExcludeOwnMAC);
  auto program = std::make_unique<bpf_program>();
  if (pcap_compile(FFilterCompiler, program.get(), text.c_str(), 1, 0xFFFFFF00) != 0)
  {
    LogFmt(lsCritical, "Pcap error on BPF attach ", pcap_geterr(FFilterCompiler), ": ", Expression);
    return false;
  }
  FProgram = std::move(program);
  sock_fprog code{uint16_t(FProgram->bf_len), reinterpret_cast<sock_filter*>(FProgram->bf_insns)};
  if (setsockopt(FSocket.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof(code)) != 0)
    return false;
  FFilterAttached = true;
  return true;
}

bool TRawPacketInterface::SetSocketBuffers(int SendBytes, int ReceiveBytes, bool Force)
{
  if (setsockopt(FSocket.Get(), SOL_SOCKET, Force ? SO_SNDBUFFORCE : SO_SNDBUF, &SendBytes,
                 sizeof(SendBytes)) != 0)
    return false;
  return setsockopt(FSocket.Get(), SOL_SOCKET, Force ? SO_RCVBUFFORCE : SO_RCVBUF, &ReceiveBytes,
                    sizeof(ReceiveBytes)) == 0;
}

bool TRawPacketInterface::LookUpInterface(const std::string& Name, uint16_t Protocol, bool& HasAddress)
{
  HasAddress = false;
  const unsigned index = if_nametoindex(Name.c_str());
  // A name shorter than IFNAMSIZ leaves at least one zero byte of the cleared request behind it as
  // terminator.
  if (index == 0 || Name.size() >= IFNAMSIZ)
    return false;
  FLinkAddress = sockaddr_ll{};
  FLinkAddress.sll_family = AF_PACKET;
  FLinkAddress.sll_protocol = htons(Protocol);
  FLinkAddress.sll_ifindex = int(index);
  FLinkAddress.sll_halen = 6;
  std::memset(FOwnMAC, 0, sizeof(FOwnMAC));
  FInterfaceAddress = 0;
  TUniqueDescriptor query(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The index alone is enough for success; MAC and IPv4 address then stay zero.
  if (!query.Valid())
    return true;
  ifreq request{};
  std::memcpy(request.ifr_name, Name.c_str(), Name.size());
  if (ioctl(query.Get(), SIOCGIFHWADDR, &request) == 0)
    std::memcpy(FOwnMAC, request.ifr_hwaddr.sa_data, 6);
  // The address and the MAC share a union in ifreq, so the MAC had to be copied out before this
  // call overwrites it.
  if (ioctl(query.Get(), SIOCGIFADDR, &request) == 0 && request.ifr_addr.sa_family == AF_INET)
  {
    FInterfaceAddress = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr;
    HasAddress = true;
  }
  std::memcpy(FLinkAddress.sll_addr, FOwnMAC, 6);
  return true;
}

} // namespace corvalin
