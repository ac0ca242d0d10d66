// The node's side of the channel handshake reads whatever the hub answers:
// every input is the hub's half of a conversation (split as it arrives)
// that the node's chat must follow without crashing or hanging, and the
// values it takes from it (serials, boot ids, the offered record mode, the
// MTU) must stay inside their bounds. The TLS session is taken as open; the
// lines travel in clear.
#include "chatpeer.h"
#include "tunnels/slavechannelauththread.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  using fuzz::TPlainChannelSocket;
  static fuzz::THandshakeWorld World("2222");
  int Pair[2];
  if (!fuzz::ConversationPair(Data, Size, Pair))
    return 0;
  {
    TSlaveChannelAuthThread Node(World.Environment, "127.0.0.1");
    Node.Setup(*World.Tunnel, *World.Channel, 443, 0);
    Node.SetSocket(std::make_unique<TPlainChannelSocket>(Pair[1]));
    if (Node.Chat())
    {
      // Data mode: what the hub decided must be a mode and an MTU we have.
      const auto Mode = TTunnelRecordMode(World.Channel->GetRecordMode());
      if (Mode != rmUnencrypted && Mode != rm16KB && Mode != rm64KB)
        std::abort();
    }
    const int32_t MTU = World.Tunnel->GetMTU();
    if (MTU != 0 && (MTU < 512 || MTU > 65535))
      std::abort();
  }
  close(Pair[0]);
  return 0;
}
