// What the routing core's channel side needs of a tunnel interface group (the
// bonding state of one connected tunnel or VPN client) and of the thread's
// directory of groups. The bonding engine implements both; the routing core,
// built before it, knows them only through these interfaces.
#pragma once

#include "routingcore/tunnelheader.h"

#include <cstdint>

namespace corvalin
{

class TChannelConnection;
class TCustomTunnel;

class TChannelGroup
{
public:
  virtual ~TChannelGroup() = default;

  // The tunnel or VPN client account of the group.
  virtual TCustomTunnel* Tunnel() const = 0;
  virtual bool IsClientGroup() const = 0;
  virtual int32_t TargetID() const = 0;
  virtual int32_t ChannelCount() const = 0;
  // Takes the channel out of every class heap and out of the channel list;
  // returns how many channels the group has left.
  virtual int32_t RemoveChannel(TChannelConnection& Channel) = 0;
  // A data packet that carries a flow id (Payload: the bytes behind the
  // header); the group delivers what became deliverable in order.
  virtual void ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload, uint32_t PayloadBytes) = 0;
  // A flow acknowledgement command as received (header included).
  virtual void ProcessAckRecords(const uint8_t* Packet, uint32_t Length) = 0;
  // A channel of the group fell silent (SilenceCount moved): the bonding
  // state takes it out at its next pass.
  virtual void SilenceBegan() {}

  // Monotonic milliseconds of the drop of the group's last channel.
  int64_t LastDropTime = 0;
  bool ForceForget = false;
  uint8_t NotificationFlags = 0;
  // Moves with every silence onset of one of the group's channels
  // (channelsilence.h).
  uint32_t SilenceCount = 0;
  // The supervision's count of the group's usable channels, valid during
  // its pass only.
  int32_t UsableChannels = 0;

  // The freshest receive time among the group's channels other than
  // Channel (a member), 0 when none of them received yet. Kept as a running
  // figure, since a late probe asks it on every check: the two freshest
  // channels, moved by NoteReceive and mended by ChannelLeft.
  int64_t OthersLastReceiveMs(const TChannelConnection& Channel) const
  {
    return FFreshest[0].Channel != &Channel ? FFreshest[0].Ms : FFreshest[1].Ms;
  }
  // A member's receive at Ms; times never go back.
  void NoteReceive(const TChannelConnection& Channel, int64_t Ms)
  {
    if (FFreshest[0].Channel != &Channel)
      FFreshest[1] = FFreshest[0];
    FFreshest[0] = {&Channel, Ms};
  }
  // Channel left; Members are the ones that stay (their LastReceiveMs).
  template <class TMembers>
  void ChannelLeft(const TChannelConnection& Channel, const TMembers& Members);

private:
  struct TFreshReceive
  {
    const TChannelConnection* Channel = nullptr;
    int64_t Ms = 0;
  };
  TFreshReceive FFreshest[2];
};

template <class TMembers>
void TChannelGroup::ChannelLeft(const TChannelConnection& Channel, const TMembers& Members)
{
  if (FFreshest[0].Channel != &Channel && FFreshest[1].Channel != &Channel)
    return;
  FFreshest[0] = FFreshest[1] = {};
  for (const auto* member : Members)
    if (member != &Channel && member->LastReceiveMs > FFreshest[1].Ms)
    {
      if (member->LastReceiveMs > FFreshest[0].Ms)
      {
        FFreshest[1] = FFreshest[0];
        FFreshest[0] = {member, member->LastReceiveMs};
      }
      else
        FFreshest[1] = {member, member->LastReceiveMs};
    }
}

class TChannelGroupDirectory
{
public:
  virtual ~TChannelGroupDirectory() = default;
  // The end of a group: no flow refers to it any more, it leaves the
  // directory, a VPN client's address goes back to its pool, and it is freed.
  virtual void ForgetGroup(TChannelGroup& Group) = 0;
};

} // namespace corvalin
