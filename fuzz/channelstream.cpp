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

namespace
{

// One channel kept across inputs while its stream stays healthy (making one
// costs more than reading an input); a channel that ended is made anew.
struct TChannel
{
  TChannel()
  {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
      std::abort();
    uint8_t Keys[corvalin::TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    auto Socket = std::make_unique<corvalin::TStaticKeyVPNSocket>(Pair[0], Keys, true);
    Socket->SetTunnelMode(corvalin::rmUnencrypted);
    Socket->SetNonBlocking();
    Connection =
        &Side.AddChannel(std::make_unique<corvalin::TChannelConnection>(std::move(Socket), nullptr, 0));
    Connection->Group = &Group;
  }
  ~TChannel() { close(Pair[1]); }

  corvalin::TChannelSideOptions Options;
  corvalin::TChannelSide Side{Options};
  TQuietGroup Group;
  corvalin::TChannelConnection* Connection = nullptr;
  int Pair[2] = {-1, -1};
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

  static std::unique_ptr<TChannel> Channel;
  if (!Channel)
    Channel = std::make_unique<TChannel>();
  Size = std::min<size_t>(Size, 60000);
  if (Size > 0 && write(Channel->Pair[1], Data, Size) != ssize_t(Size))
    std::abort();
  // Every unit holds at least one packet of four bytes or more.
  const size_t Rounds = Size / 4 + 2;
  bool Healthy = true;
  for (size_t Round = 0; Round < Rounds && Healthy; ++Round)
    Healthy = Channel->Side.ReceiveChannelData(*Channel->Connection);
  Channel->Side.SendControlCommands(*Channel->Connection);
  const uint8_t* Output = nullptr;
  Channel->Connection->Socket()->TakeSendData(Output);
  // A packet cut at the input's end would join the next input's bytes, so a
  // replayed crash would not repeat: the stream starts again then, as it
  // does after a corrupt unit.
  size_t End = 0;
  while (End + 4 <= Size)
    End += (Data[End] | (Data[End + 1] << 8)) + GetTunnelHeaderLength(Data + End);
  if (!Healthy || Channel->Connection->Socket()->HasError() || End != Size)
    Channel.reset();
  return 0;
}
