#include "routingcore/tundevice.h"

#include "foundation/log.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

void AllocateInto(TCIDRMap& Pool, TIPv4orV6Address& Address)
{
  TIPv4orV6Address value{};
  if (Pool.AllocateAddress(value))
    Address = value;
}

// A pool keeps its whole-space default when it refuses a network (too
// small, not a network); nothing may be handed out of that.
bool Took(TCIDRMap& Pool, const std::string& Network)
{
  const std::string before = Pool.CIDRString();
  Pool.SetCIDRString(Network);
  return Pool.CIDRString() != before;
}

uint32_t LastFour(const TIPv4orV6Address& Address)
{
  uint32_t value;
  std::memcpy(&value, Address.Bytes + 12, 4);
  return value;
}

// Nothing reads a tun descriptor: what the kernel sends into the device is
// taken from its packet ring, which sees each packet before the device does.
// The device's own queue would hold its first txqueuelen packets, buffers
// and all, for no reader to the end and drop the rest behind them. A program
// that keeps no byte drops every packet before that queue instead, and the
// device counts it under TX dropped at once. Returns the errno of the step
// that failed, 0 on success.
int DropBeforeTheQueue(int Descriptor)
{
  bpf_insn Program[2]{};
  Program[0].code = BPF_ALU64 | BPF_MOV | BPF_K; // r0 = 0: keep no byte
  Program[0].dst_reg = BPF_REG_0;
  Program[0].imm = 0;
  Program[1].code = BPF_JMP | BPF_EXIT;
  static const char License[] = "GPL";
  bpf_attr Load{};
  Load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  Load.insns = reinterpret_cast<uintptr_t>(Program);
  Load.insn_cnt = 2;
  Load.license = reinterpret_cast<uintptr_t>(License);
  int ProgramDescriptor = static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &Load, sizeof Load));
  if (ProgramDescriptor < 0)
    return errno;
  // The device keeps its own reference to the program.
  const int Result = ioctl(Descriptor, TUNSETFILTEREBPF, &ProgramDescriptor) == 0 ? 0 : errno;
  close(ProgramDescriptor);
  return Result;
}

} // namespace

void TTunDevIPManager::Clear()
{
  LocalIPv4 = 0;
  PeerIPv4 = 0;
  LocalIPv6 = TIPv4orV6Address{};
  PeerIPv6 = TIPv4orV6Address{};
  // A pool takes a new network only while nothing is handed out: start over.
  FIPv4Pool = std::make_unique<TCIDRMap>();
  FIPv6Pool = std::make_unique<TCIDRMap>();
}

void TTunDevIPManager::SetNetworks(const std::string& IPv4Network, const std::string& IPv6Network)
{
  Clear();
  TIPv4orV6Address local{}, peer{};
  if (Took(*FIPv4Pool, IPv4Network) && !FIPv4Pool->IsIPv6)
  {
    AllocateInto(*FIPv4Pool, local);
    AllocateInto(*FIPv4Pool, peer);
  }
  LocalIPv4 = LastFour(local);
  PeerIPv4 = LastFour(peer);
  if (Took(*FIPv6Pool, IPv6Network) && FIPv6Pool->IsIPv6)
  {
    AllocateInto(*FIPv6Pool, LocalIPv6);
    AllocateInto(*FIPv6Pool, PeerIPv6);
  }
}

int OpenTunDevice(std::string& Name)
{
  // Only the routing core thread writes here, and it must never wait: a
  // device that cannot take a packet refuses it instead.
  const int descriptor = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0)
    return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_ONE_QUEUE;
  std::strncpy(request.ifr_name, Name.c_str(), IFNAMSIZ - 1);
  if (ioctl(descriptor, TUNSETIFF, &request) != 0)
  {
    const int error = errno;
    close(descriptor);
    errno = error;
    return -1;
  }
  Name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  // Without the program the device works as before, only with its queue.
  if (const int error = DropBeforeTheQueue(descriptor); error != 0)
    LogFmt(lsNotice, Name,
           " queues what it sends for its descriptor, which nothing reads: ", std::strerror(error));
  return descriptor;
}

int CloseTunDescriptor(int Descriptor, const std::string&)
{
  return close(Descriptor);
}

int64_t WriteTunDevice(int Descriptor, const uint8_t* Data, uint32_t Length)
{
  return write(Descriptor, Data, Length);
}

} // namespace corvalin
