// The record reader of a channel socket in data mode takes whatever the peer
// sends: it must stay inside its areas and refuse what is not a record (or,
// unencrypted, not a run of whole packets) whatever the bytes are.
//
// Byte 0 picks the record mode (1..4). Bit 0 of byte 1 seals the remaining
// bytes into one record first, so that the fuzzer also walks the decrypting
// and splitting of valid records; otherwise the bytes go on the wire as
// they are.
#include "tunnels/statickeyvpnsocket.h"
#include "tunnels/tunnelpacketlength.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace corvalin;

namespace
{

void WriteAll(TStaticKeyVPNSocket& Socket, const uint8_t* Data, int32_t Length)
{
  while (Length > 0)
  {
    int32_t N = Socket.RawSend(Data, Length);
    if (N <= 0)
      return;
    Data += N;
    Length -= N;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  // The socket pair holds this much without a reader.
  if (Size < 2 || Size > 65536)
    return 0;
  auto Mode = static_cast<TTunnelRecordMode>(1 + Data[0] % 4);
  bool Seal = (Data[1] & 1) != 0;
  const uint8_t* Body = Data + 2;
  auto Length = static_cast<int32_t>(Size - 2);

  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
    return 0;
  uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize];
  for (size_t I = 0; I < sizeof Keys; ++I)
    Keys[I] = static_cast<uint8_t>(I * 13 + 5);
  auto Sender = std::make_unique<TStaticKeyVPNSocket>(Pair[0], Keys, false);
  TStaticKeyVPNSocket Receiver(Pair[1], Keys, true);
  Sender->SetTunnelMode(Mode);
  Receiver.SetTunnelMode(Mode);
  Receiver.SetNonBlocking();

  if (Seal && Length > 0 && Sender->QueuePacket(Body, Length, 0))
  {
    const uint8_t* Record = nullptr;
    int32_t RecordLength = Sender->TakeSendData(Record);
    WriteAll(*Sender, Record, RecordLength);
  }
  else
    WriteAll(*Sender, Body, Length);
  Sender.reset();

  for (int Round = 0; Round < 64 && !Receiver.HasError(); ++Round)
  {
    const uint8_t* Unit = nullptr;
    int32_t UnitLength = 0;
    if (!Receiver.ReadUnit(Unit, UnitLength))
      continue;
    if (UnitLength <= 0 || UnitLength > Receiver.GetReceiveBufferSize())
      std::abort();
    if (Mode == rmUnencrypted)
    {
      // An unencrypted unit is a run of whole packets.
      int32_t At = 0;
      while (At + TunnelPacketMinimum <= UnitLength)
        At += TunnelPacketLength(Unit + At);
      if (At != UnitLength)
        std::abort();
    }
  }
  return 0;
}
