// The input side of a channel: the complete units of its stream (a record's
// plaintext, or a run of whole packets when unencrypted), split into tunnel
// packets that must each lie wholly inside their unit.
#include "foundation/log.h"
#include "routingcore/channelside.h"

namespace corvalin
{

bool TChannelSide::ReceiveChannelData(TChannelConnection& Connection, int32_t Rounds, bool Ready)
{
  TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return false;
  if (Ready)
    socket->InputReady();
  // What arrives may ask for replies, and may leave units in the socket.
  FDue.Mark(Connection);
  for (int32_t round = 0; round < Rounds; ++round)
  {
    if (socket->HasError())
      return false;
    const uint8_t* data = nullptr;
    int32_t length = 0;
    if (!socket->ReadUnit(data, length))
      return !socket->HasError();
    Connection.LastReceiveMs = Milliseconds();
    if (Connection.Group != nullptr)
      Connection.Group->NoteReceive(Connection, Connection.LastReceiveMs);
    Connection.ReadBytesAverage = int32_t((int64_t(Connection.ReadBytesAverage) * 9 + length) / 10);
    Connection.RecordLengthAverage =
        int32_t((int64_t(Connection.RecordLengthAverage) * 9 + socket->LastRecordLength()) / 10);

    int32_t p = 0;
    while (p < length - 1)
    {
      const uint32_t payload = uint32_t(data[p]) | (uint32_t(data[p + 1]) << 8);
      // Two bytes of a header at the unit's end: the flags are not there, and
      // no header is shorter than four bytes.
      const uint32_t header =
          p + 4 <= length ? GetTunnelHeaderLength(data + p) : uint32_t(ControlCommandHeaderBytes);
      if (int64_t(p) + payload + header > length)
      {
        LogFmt(lsError, "Got corrupted data inside unencrypted VPN stream (3) ", payload, " ", header, " ",
               length);
        return false;
      }
      uint32_t counted = 0;
      if (!HandleTunnelPacket(Connection, data + p, payload + header, counted))
        return false;
      Connection.BytesReceivedThisTick += int32_t(counted);
      p += int32_t(payload + header);
    }
  }
  return true;
}

bool TChannelSide::ReceiveBufferedInput()
{
  // Only a read leaves bytes in a socket's buffers, and a read lists its
  // channel; a drop empties its entry and leaves the indexes as they are.
  bool pending = false;
  for (size_t i = 0; i < FDue.Size(); ++i)
  {
    TChannelConnection* connection = FDue.At(i);
    if (connection == nullptr)
      continue;
    TSBBSSLVPNSocket* socket = connection->Socket();
    if (socket == nullptr || !socket->HasBufferedInput())
      continue;
    if (!ReceiveChannelData(*connection, UnitsPerRead, false))
    {
      DropChannel(*connection);
      continue;
    }
    pending = pending || (connection->Socket() != nullptr && connection->Socket()->HasBufferedInput());
  }
  return pending;
}

} // namespace corvalin
