/*
 * Runs a line-based exchange of commands and replies over an open chat and collects the settings a
 * client needs. RunVPNClientDialogue sends its commands in a fixed order through a small helper,
 * and the first reply that doesn't fit ends the run with the reason as text. Replies are read
 * strictly in step with commands, so the lines a header announces must be read before the next
 * command goes out. Addresses, routes and DNS servers pass ParseVPNClientIPv4 before they enter
 * the grant, which a failed run can leave partly filled.
 */
#include "tunnels/vpnclientdialogue.h"

#include "foundation/hmacsha1.h"

#include <arpa/inet.h>

namespace corvalin
{

namespace
{

constexpr int32_t SendTimeoutMs = 5000;

// Keeps a reference to the chat, so the chat must outlive it. Its methods share one pattern: false
// means that Why holds a reason ready to return to the caller.
class TDialogue
{
public:
  TDialogue(TCorvaChatThread& Chat, int32_t TimeoutMs) : FChat(Chat), FTimeoutMs(TimeoutMs) {}

  // The reply's first line; empty when none came.
  std::string Ask(const std::string& Command)
  {
    // A failed send gives the same empty line as a failed read, and Refusal reports both as "no
    // reply".
    if (!FChat.SendLine(Command, SendTimeoutMs))
      return {};
    return FChat.ReadLine(FTimeoutMs);
  }
  // A plain "+OK" reply; otherwise Why is set.
  bool AskOK(const std::string& Command, std::string& Why)
  {
    const std::string Line = Ask(Command);
    // A header with a valid count also starts with "+OK". Accepting it here would leave its value
    // lines unread, and the next command would take them for its own reply.
    if (Line.rfind("+OK", 0) == 0 && VPNClientValueCount(Line) < 0)
      return true;
    Why = Refusal(Command, Line);
    return false;
  }
  // The lines of a value reply; otherwise Why is set.
  bool AskValues(const std::string& Command, std::vector<std::string>& Values, std::string& Why)
  {
    Values.clear();
    const std::string Line = Ask(Command);
    const int32_t Count = VPNClientValueCount(Line);
    if (Count < 0)
    {
      Why = Refusal(Command, Line);
      return false;
    }
    for (int32_t I = 0; I < Count; ++I)
    {
      std::string Value = FChat.ReadLine(FTimeoutMs);
      // An empty line can be a real value, so it ends the reply early only when the chat refused
      // the line or the socket is gone or in error.
      if (Value.empty() && (FChat.LineRefused() || !FChat.Socket() || FChat.Socket()->HasError()))
      {
        Why = Command.substr(0, Command.find(' ')) + ": the reply ended early";
        return false;
      }
      Values.push_back(std::move(Value));
    }
    return true;
  }
  bool AskValue(const std::string& Command, std::string& Value, std::string& Why)
  {
    std::vector<std::string> Values;
    if (!AskValues(Command, Values, Why))
      return false;
    // "+OK 0 lines following" is a valid header, so a reply without values gets this far and is
    // turned down here.
    if (Values.size() != 1)
    {
      Why =
          Command.substr(0, Command.find(' ')) + ": expected one value, got " + std::to_string(Values.size());
      return false;
    }
    Value = std::move(Values[0]);
    return true;
  }
  bool AskFlag(const std::string& Command, bool& Flag, std::string& Why)
  {
    std::string Value;
    if (!AskValue(Command, Value, Why))
      return false;
    Flag = Value == "True";
    return true;
  }

private:
  // Named by the command word: the arguments may be a proof.
  static std::string Refusal(const std::string& Command, const std::string& Line)
  {
    const std::string Word = Command.substr(0, Command.find(' '));
    if (Line.empty())
      return Word + ": no reply";
    // The hub's text, cut to a length a log line or terminal takes.
    return Word + ": " + Line.substr(0, 200);
  }

  TCorvaChatThread& FChat;
  int32_t FTimeoutMs;
};

} // namespace

int32_t VPNClientValueCount(std::string_view Line)
{
  constexpr std::string_view One = "+OK 1 line following";
  if (Line == One)
    return 1;
  constexpr std::string_view Head = "+OK ";
  constexpr std::string_view Tail = " lines following";
  // At least one character must stand between head and tail. In "+OK 12 lines following" the 22
  // characters less 4 and 16 leave the two digits.
  if (Line.size() <= Head.size() + Tail.size() || Line.substr(0, Head.size()) != Head ||
      Line.substr(Line.size() - Tail.size()) != Tail)
    return -1;
  const std::string_view Digits = Line.substr(Head.size(), Line.size() - Head.size() - Tail.size());
  // Four digits keep the sum at 9999 or less, so it can't overflow before the limit is checked:
  // 256 passes, 257 gives -1.
  if (Digits.size() > 4)
    return -1;
  int32_t Count = 0;
  for (char C : Digits)
  {
    if (C < '0' || C > '9')
      return -1;
    Count = Count * 10 + (C - '0');
  }
  return Count <= MaxVPNClientValueLines ? Count : -1;
}

bool ParseVPNClientIPv4(std::string_view Text, bool RequirePrefix, uint32_t& Address, int32_t& Prefix)
{
  Prefix = -1;
  const size_t Slash = Text.find('/');
  if (Slash == std::string_view::npos && RequirePrefix)
    return false;
  const std::string_view Host = Text.substr(0, Slash);
  if (Host.empty() || Host.size() > 15)
    return false;
  const std::string HostText(Host);
  in_addr Parsed{};
  if (inet_pton(AF_INET, HostText.c_str(), &Parsed) != 1)
    return false;
  // Stays in network byte order, and is already set if the prefix check below fails.
  Address = Parsed.s_addr;
  if (Slash == std::string_view::npos)
    return true;
  const std::string_view Bits = Text.substr(Slash + 1);
  if (Bits.empty() || Bits.size() > 2)
    return false;
  int32_t Value = 0;
  for (char C : Bits)
  {
    if (C < '0' || C > '9')
      return false;
    Value = Value * 10 + (C - '0');
  }
  if (Value > 32)
    return false;
  Prefix = Value;
  return true;
}

std::string RunVPNClientDialogue(TCorvaChatThread& Chat, const TVPNClientRequest& Request,
                                 TVPNClientGrant& Grant, int32_t TimeoutMs)
{
  Grant = TVPNClientGrant();
  TDialogue D(Chat, TimeoutMs);
  std::string Why;
  std::string Value;
  // The serial's value isn't used, but AskValue has to take its line off the chat before CLIENT is
  // sent.
  if (!D.AskValue("SERIAL " + Request.Serial, Value, Why) || !D.AskOK("CLIENT " + Request.Account, Why))
    return Why;
  std::string Challenge;
  if (!D.AskValue("CHALLENGE HMAC-SHA1", Challenge, Why))
    return Why;
  // Needs the challenge from the step before; the command carries the HMAC result, not the
  // password.
  if (!D.AskOK("AUTHENTICATE " + HMACSHA1Hex(Challenge, Request.Password), Why))
    return Why;
  std::string Address;
  if (!D.AskValue("CLIENTASSIGNIP", Address, Why))
    return Why;
  uint32_t IPv4 = 0;
  int32_t Prefix = -1;
  // Refuses /0, /31 and /32; a /30 is the smallest network taken.
  if (!ParseVPNClientIPv4(Address, true, IPv4, Prefix) || Prefix < 1 || Prefix > 30)
    return "CLIENTASSIGNIP: not an address with a usable prefix";
  Grant.Address = Address;
  std::vector<std::string> Lines;
  if (!D.AskValues("CLIENTGETROUTES", Lines, Why))
    return Why;
  for (const std::string& Route : Lines)
  {
    // Networks of the other family are not for an IPv4 client.
    if (Route.find(':') != std::string::npos)
      continue;
    if (!ParseVPNClientIPv4(Route, true, IPv4, Prefix))
      return "CLIENTGETROUTES: not a network: " + Route.substr(0, 64);
    Grant.Routes.push_back(Route);
  }
  // The short-circuit keeps the commands in order and stops at the first failure. AskValues clears
  // Lines, so no route is left among the DNS servers.
  if (!D.AskFlag("CLIENTGETDEFAULTGATEWAY", Grant.DefaultGateway, Why) ||
      !D.AskFlag("CLIENTGETALLOWOVERRIDE", Grant.AllowOverride, Why) ||
      !D.AskValues("CLIENTGETDNS", Lines, Why))
    return Why;
  for (const std::string& Server : Lines)
  {
    if (Server.find(':') != std::string::npos)
      continue;
    if (!ParseVPNClientIPv4(Server, false, IPv4, Prefix) || Prefix >= 0)
      return "CLIENTGETDNS: not an address: " + Server.substr(0, 64);
    Grant.DNSServers.push_back(Server);
  }
  if (!Request.EnterDataMode)
    return {};
  if (!D.AskOK("CHANNEL " + Request.Channel, Why) || !D.AskValue("MAXCRYPTOMODE 64", Value, Why))
    return Why;
  if (Value != "64" && Value != "0")
    return "MAXCRYPTOMODE: the hub offered " + Value.substr(0, 32);
  Grant.Unencrypted = Value == "0";
  if (!D.AskOK("DATA", Why))
    return Why;
  return {};
}

} // namespace corvalin
