// The VPN client's side of the hub's handshake, for the client program in
// tools/ and the benchmarks: on an open TLS session it names the account,
// proves the password, takes an address and reads the routes, gateway
// choice and DNS servers, then asks for a channel and data mode.
//
// Everything the hub answers is untrusted: a value reply announces at most
// MaxVPNClientValueLines lines, every line is bounded by the chat's line
// limit, and the address, routes and DNS servers are kept only when they are
// IPv4 texts of the expected shape (a route or address that does not parse
// fails the login; routes of another family are skipped), so what a program
// does with them (addresses and routes of a tun device) never carries the
// hub's raw text.
#pragma once

#include "tunnels/corvachat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

constexpr int32_t MaxVPNClientValueLines = 256;

struct TVPNClientRequest
{
  std::string Account;
  std::string Password;
  std::string Serial;
  std::string Channel = "laptop";
  // False: the dialogue ends after the settings, without a channel.
  bool EnterDataMode = true;
};

struct TVPNClientGrant
{
  // "a.b.c.d/n" as the hub gave it, checked.
  std::string Address;
  std::vector<std::string> Routes;
  std::vector<std::string> DNSServers;
  bool DefaultGateway = false;
  bool AllowOverride = false;
  // The data mode the hub agreed to: records protected, or packets in clear.
  bool Unencrypted = false;
};

// A chat used from the calling thread (never started).
class TVPNClientChat : public TCorvaChatThread
{
public:
  explicit TVPNClientChat(std::string HubAddress)
      : TCorvaChatThread("TVPNClientChat", HubAddress, HubAddress, 0, 0)
  {
  }

protected:
  void Execute() override {}
};

// Speaks the client's side on Chat's open session. Empty on success (Grant
// filled, data mode agreed when asked for); otherwise why it failed: the
// hub's refusal line ("-ERROR ...") or a description of the reply that did
// not fit.
std::string RunVPNClientDialogue(TCorvaChatThread& Chat, const TVPNClientRequest& Request,
                                 TVPNClientGrant& Grant, int32_t TimeoutMs);

// "+OK n lines following" / "+OK 1 line following": n; -1 for any other
// line, or a count above MaxVPNClientValueLines.
int32_t VPNClientValueCount(std::string_view Line);
// A dotted IPv4 address, optionally with "/0".."/32"; with RequirePrefix
// only the form with a prefix. Prefix is -1 without one.
bool ParseVPNClientIPv4(std::string_view Text, bool RequirePrefix, uint32_t& Address, int32_t& Prefix);

} // namespace corvalin
