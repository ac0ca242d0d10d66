// A channel socket in data mode without a handshake: its records are
// protected with a key block given by the caller instead of a session's.
// Two such sockets made with the same key block, one per side, talk to each
// other; the record framing, the benchmarks and the fuzzing of the record
// reader use them to work without a TLS peer.
#pragma once

#include "foundation/corvalinsecureengines.h"
#include "tunnels/recordprotection.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <memory>

namespace corvalin
{

class TStaticKeyVPNSocket : public TSBBSSLVPNSocket
{
public:
  // AES-256-CBC with HMAC-SHA1 as a TLS 1.1 session would use them; KeyBlock
  // holds StaticKeyBlockSize bytes (client MAC key, server MAC key, client
  // key, server key). Server picks the side.
  static constexpr int32_t StaticKeyBlockSize = 2 * 20 + 2 * 32;
  TStaticKeyVPNSocket(int Descriptor, const uint8_t* KeyBlock, bool Server);
  ~TStaticKeyVPNSocket() override;

  int32_t Send(const void* Buffer, int32_t Length) override { return RawSend(Buffer, Length); }
  int32_t Recv(void* Buffer, int32_t Length) override { return BufferedRecv(Buffer, Length); }

private:
  class THooks;
  std::unique_ptr<THooks> FStaticHooks;
};

} // namespace corvalin
