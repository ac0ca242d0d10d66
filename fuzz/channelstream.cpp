// A channel's stream from the peer, any bytes, in the unencrypted record mode:
// the split into tunnel packets and the control commands read only inside
// the unit, and a corrupt unit ends the channel instead of being read on.
#include "routingcore/channelside.h"
#include "routingcore/controlcommand.h"
#include "tunnels/statickeyvpnsocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{

class TQuietGroup : public corvalin::TChannelGroup
{
public:
  corvalin::TCustomTunnel* Tunnel() const override { return nullptr; }
  bool IsClientGroup() const override { return false; }
  int32_t TargetID() const override { return 5; }
  int32_t ChannelCount() const override { return 1; }
  int32_t RemoveChannel(corvalin::TChannelConnection&) override { return 0; }
  void ReceiveSlice(const corvalin::TTunnelHeader& Header, const uint8_t* Payload, uint32_t Bytes) override
  {
    // Touch every byte the split claims is there.
    for (uint32_t I = 0; I < Bytes; ++I)
      Sum += Payload[I];
    Sum += Header.FlowID;
  }
  void ProcessAckRecords(const uint8_t* Packet, uint32_t Length) override
  {
    for (uint32_t I = 0; I < Length; ++I)
      Sum += Packet[I];
  }
  uint32_t Sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  // Standalone parse of the whole input as one command.
  TControlCommand Command;
  if (ParseControlCommand(Data, uint32_t(Size), Command) == crOK &&
      Command.ArgumentCount > ControlCommandMaxArguments)
    std::abort();

  Size = std::min<size_t>(Size, 60000);
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
    return 0;
  {
    static TChannelSideOptions Options;
    TChannelSide Side(Options);
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    auto Socket = std::make_unique<TStaticKeyVPNSocket>(Pair[0], Keys, true);
    Socket->SetTunnelMode(rmUnencrypted);
    Socket->SetNonBlocking();
    TQuietGroup Group;
    auto* Connection = new TChannelConnection(std::move(Socket), nullptr, 0);
    Connection->Group = &Group;
    Side.AddChannel(Connection);
    if (Size > 0 && write(Pair[1], Data, Size) != ssize_t(Size))
      std::abort();
    shutdown(Pair[1], SHUT_WR);
    // Every unit holds at least one packet of four bytes or more.
    const size_t Rounds = Size / 4 + 2;
    for (size_t Round = 0; Round < Rounds && Side.ReceiveChannelData(*Connection); ++Round)
      if (Connection->Socket()->HasError())
        break;
    Side.SendControlCommands(*Connection);
  }
  close(Pair[1]);
  return 0;
}
