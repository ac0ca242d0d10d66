// The VPN client's side of the hub's handshake reads whatever the hub
// answers: every input is the hub's half of a conversation that the client
// must follow without crashing or hanging, and what it keeps (address,
// routes, DNS servers) must be IPv4 texts of the checked shapes, within the
// value bound. The TLS session is taken as open; the lines travel in clear.
#include "tunnels/vpnclientdialogue.h"
#include "chatpeer.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  int Pair[2];
  if (!fuzz::ConversationPair(Data, Size, Pair))
    return 0;
  {
    TVPNClientChat Chat("127.0.0.1");
    Chat.SetSocket(std::make_unique<fuzz::TPlainChannelSocket>(Pair[1]));
    TVPNClientRequest Request;
    Request.Account = "alice";
    Request.Password = "secret";
    Request.Serial = "laptop-1";
    TVPNClientGrant Grant;
    const bool Granted = RunVPNClientDialogue(Chat, Request, Grant, 1).empty();
    uint32_t Address = 0;
    int32_t Prefix = -1;
    if (Granted && (!ParseVPNClientIPv4(Grant.Address, true, Address, Prefix) || Prefix < 1 || Prefix > 30))
      std::abort();
    if (Grant.Routes.size() > MaxVPNClientValueLines || Grant.DNSServers.size() > MaxVPNClientValueLines)
      std::abort();
    for (const std::string& Route : Grant.Routes)
      if (!ParseVPNClientIPv4(Route, true, Address, Prefix))
        std::abort();
    for (const std::string& Server : Grant.DNSServers)
      if (!ParseVPNClientIPv4(Server, false, Address, Prefix) || Prefix >= 0)
        std::abort();
  }
  close(Pair[0]);
  return 0;
}
