/*
 * Builds the text of the routing daemons' configuration files from plain values; it does no file
 * access itself. The builders that can fail add their lines and run their checks side by side, and
 * ask for the verdict only at the end, so text holding an unfit value is put together but never
 * returned. On failure Text is emptied and Error names the first bad value; on success Error keeps
 * what it held. The OSPF builders share the interval, redistribution and closing steps.
 */
#include "dynamicrouting/quaggafiles.h"

#include "foundation/vlaninterfacename.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Gathers a file's text, ending each Add with a line feed. The pieces of one Add are joined
// without separators, so callers supply the blanks. Take moves the text out and has to be the last
// use.
class TLines
{
public:
  void Add(std::string_view Line)
  {
    FText.append(Line);
    FText.push_back('\n');
  }
  template <typename... TPieces>
  void Add(std::string_view First, const TPieces&... Rest)
  {
    FText.append(First);
    (FText.append(Rest), ...);
    FText.push_back('\n');
  }
  std::string Take() { return std::move(FText); }

private:
  std::string FText;
};

// The checks a builder makes before it writes a line; the first failure
// names the value.
class TValueCheck
{
public:
  void Word(std::string_view Text, const char* What)
  {
    if (FError.empty() && !IsQuaggaWord(Text))
      FError = What;
  }
  void Line(std::string_view Text, const char* What)
  {
    if (FError.empty() && !IsQuaggaLineText(Text))
      FError = What;
  }
  void Interval(int32_t Value, const char* What)
  {
    if (FError.empty() && (Value < 1 || Value > 65535))
      FError = What;
  }
  bool Failed(std::string& Text, std::string& Error) const
  {
    // The error text doubles as the failure flag, so the name given to a check must not be empty.
    // Text is cleared so that a caller cannot go on with the content of an earlier build.
    if (FError.empty())
      return false;
    Text.clear();
    Error = FError;
    return true;
  }

private:
  std::string FError;
};

void CheckHead(TValueCheck& Check, const TQuaggaHead& Head)
{
  // The date may hold blanks or be empty, while the password must be one non-empty word. A head
  // without a password thus fails each builder that checks it.
  Check.Line(Head.DateText, "date text");
  Check.Word(Head.VtyPassword, "vty password");
}

void AddHead(TLines& Lines, const TQuaggaHead& Head)
{
  Lines.Add("! -------- Corvalin Generated Config --------");
  Lines.Add("!   ", Head.DateText);
  Lines.Add("!");
  Lines.Add("hostname Corvalin");
  Lines.Add("password ", Head.VtyPassword);
}

void AddBangs(TLines& Lines, int Count)
{
  for (int I = 0; I < Count; ++I)
    Lines.Add("!");
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Line)
{
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

void AddIntervalLines(std::vector<std::string>& Lines, std::string_view Prefix,
                      const TQuaggaDaemonValues& Values)
{
  // 10 and 40 seconds are the usual OSPF defaults and need no line. With the prefix " ip ospf ", a
  // hello of 5 and a dead interval of 40 give just " ip ospf hello-interval 5". The prefix has to
  // end in a blank.
  if (Values.HelloInterval != 10)
    Lines.push_back(std::string(Prefix) + "hello-interval " + std::to_string(Values.HelloInterval));
  if (Values.DeadInterval != 40)
    Lines.push_back(std::string(Prefix) + "dead-interval " + std::to_string(Values.DeadInterval));
}

// The router section's redistribution of OSPF and OSPF for IPv6.
void AddOSPFRedistribution(TLines& Lines, const TQuaggaDaemonValues& Values)
{
  if (Values.DistributeLocalNetworks)
    Lines.Add(" redistribute static");
  if (Values.RedistributeBGP)
    Lines.Add(" redistribute bgp");
  if (Values.RedistributeRIP)
    Lines.Add(" redistribute rip");
}

// The router section's own lines, the closing vty section and the result.
bool FinishOSPFFile(TLines& Lines, const std::vector<std::string>& Router, const TValueCheck& Check,
                    std::string& Text, std::string& Error)
{
  // These lines are commands of the router section, so the caller must have added the "router"
  // line and nothing that leaves that section.
  for (const std::string& Line : Router)
    Lines.Add(Line);
  Lines.Add("!");
  Lines.Add("line vty");
  Lines.Add("!");
  if (Check.Failed(Text, Error))
    return false;
  Text = Lines.Take();
  return true;
}

bool IsPrintableASCII(unsigned char C)
{
  return C > 0x20 && C < 0x7f;
}

} // namespace

bool IsQuaggaWord(std::string_view Text)
{
  // all_of is true for an empty range, so emptiness needs its own test; an empty word would leave
  // a command without its argument.
  if (Text.empty())
    return false;
  return std::all_of(Text.begin(), Text.end(),
                     [](char C)
                     {
                       const auto U = static_cast<unsigned char>(C);
                       return IsPrintableASCII(U) && C != '!' && C != '#';
                     });
}

bool IsQuaggaLineText(std::string_view Text)
{
  // Looser than IsQuaggaWord: blanks, empty text and bytes from 0x80 up pass, so UTF-8 names are
  // accepted. Control characters are refused, because a line feed in a value would start a
  // configuration line of its own. The cast matters: where char is signed, byte 0xC3 would be
  // negative and fail the test against 0x20.
  return std::all_of(Text.begin(), Text.end(),
                     [](char C)
                     {
                       const auto U = static_cast<unsigned char>(C);
                       return U >= 0x80 || ((U >= 0x20 && U != 0x7f) && C != '!' && C != '#');
                     });
}

std::string TrimmedNeighborPassword(const std::string& Password)
{
  // Only the ends are trimmed: a tab, "secret" and a line feed give "secret", while "my key" keeps
  // its blank and later fails the word check. Text made of blanks alone ends with First equal to
  // Last and comes back empty, which counts as no password.
  const auto Blank = [](char C) { return static_cast<unsigned char>(C) <= 0x20 || C == 0x7f; };
  size_t First = 0;
  size_t Last = Password.size();
  while (First < Last && Blank(Password[First]))
    ++First;
  while (Last > First && Blank(Password[Last - 1]))
    --Last;
  return Password.substr(First, Last - First);
}

bool BuildBGPDConfig(const TQuaggaHead& Head, const TQuaggaDaemonValues& BGP, std::string& Text,
                     std::string& Error)
{
  TValueCheck Check;
  CheckHead(Check, Head);
  TLines Lines;
  AddHead(Lines, Head);
  Lines.Add("! log file /tmp/bgpd.log");
  AddBangs(Lines, 5);
  Lines.Add("router bgp ", std::to_string(BGP.ASNumber));
  if (BGP.DistributeLocalNetworks)
    Lines.Add(" redistribute static");
  if (BGP.RedistributeOSPF)
    Lines.Add(" redistribute ospf");
  if (BGP.RedistributeRIP)
    Lines.Add(" redistribute rip");
  // Collected apart, since the address-family block can only follow once the router section is
  // complete.
  TLines IPv6;
  for (const TQuaggaNeighbor& Neighbor : BGP.Neighbors)
  {
    // Unfinished entries are passed over before any check, so a neighbor without an address or AS
    // number does not make the whole file fail.
    if (Neighbor.IP.empty() || Neighbor.IP == "0.0.0.0" || Neighbor.IP == "::" || Neighbor.IP == "::0" ||
        Neighbor.RemoteAS == 0)
      continue;
    Check.Word(Neighbor.IP, "neighbor address");
    Check.Line(Neighbor.Name, "neighbor name");
    const std::string Password = TrimmedNeighborPassword(Neighbor.Password);
    if (!Password.empty())
      Check.Word(Password, "neighbor password");
    const std::string Prefix = " neighbor " + Neighbor.IP;
    const auto AddNeighbor = [&](TLines& Target)
    {
      Target.Add(Prefix, " remote-as ", std::to_string(Neighbor.RemoteAS));
      Target.Add(Prefix, " description ", Neighbor.Name);
      if (Neighbor.SoftReconfiguration)
        Target.Add(Prefix, " soft-reconfiguration inbound");
      if (!Password.empty())
        Target.Add(Prefix, " password ", Password);
    };
    // An IPv6 neighbor gets its lines twice, in the router section and again in the address-family
    // block; an IPv4 one only in the first.
    AddNeighbor(Lines);
    if (Neighbor.IsIPv6)
      AddNeighbor(IPv6);
  }
  Lines.Add("!");
  Lines.Add("address-family ipv6");
  std::string Text6 = IPv6.Take();
  // The block is opened and closed even when no IPv6 neighbor filled it.
  std::string Whole = Lines.Take() + Text6 + "exit-address-family\n!\n";
  if (Check.Failed(Text, Error))
    return false;
  Text = std::move(Whole);
  return true;
}

bool BuildOSPFDConfig(const TQuaggaHead& Head, const TQuaggaDaemonValues& OSPF, const TQuaggaLANView& LAN,
                      bool AdvertiseDefaultRoute, std::string& Text, std::string& Error)
{
  TValueCheck Check;
  CheckHead(Check, Head);
  Check.Interval(OSPF.HelloInterval, "hello interval");
  Check.Interval(OSPF.DeadInterval, "dead interval");
  // One pass over the LAN and its aliases fills both lists, but the file needs all interface
  // sections before the router section, where the network lines belong.
  std::vector<std::string> Interfaces;
  std::vector<std::string> Networks;
  if (LAN.DynamicRouting && !LAN.Network.empty() && !LAN.NetworkIsIPv6)
  {
    Check.Word(LAN.Network, "LAN network");
    Check.Word(LAN.Area, "LAN area");
    Interfaces.push_back("interface eth0");
    AddIntervalLines(Interfaces, " ip ospf ", OSPF);
    Interfaces.push_back("!");
    Networks.push_back(" network " + LAN.Network + " area " + LAN.Area);
  }
  for (const TQuaggaLANAlias& Alias : LAN.Aliases)
  {
    // IPv6 aliases are left to BuildOSPF6DConfig, which skips the IPv4 ones in turn.
    if (Alias.Network.empty() || !Alias.DynamicRouting || Alias.IsIPv6)
      continue;
    Check.Word(Alias.Network, "alias network");
    Check.Word(Alias.Area, "alias area");
    if (Alias.VLANId > 0)
    {
      // One section per VLAN interface: two aliases on VLAN 5 with different networks share a
      // section but add two network lines.
      const std::string Line = "interface " + LANInterfaceName(Alias.VLANId);
      if (!Contains(Interfaces, Line))
      {
        Interfaces.push_back(Line);
        AddIntervalLines(Interfaces, " ip ospf ", OSPF);
        Interfaces.push_back("!");
      }
    }
    else if (!Contains(Interfaces, "interface eth0"))
    {
      Interfaces.push_back("interface eth0");
      Interfaces.push_back("!");
    }
    const std::string Network = " network " + Alias.Network + " area " + Alias.Area;
    // Compares network and area together, so an exact repeat is dropped while the same network in
    // another area keeps its own line.
    if (!Contains(Networks, Network))
      Networks.push_back(Network);
  }
  Interfaces.push_back("interface tun0");
  Interfaces.push_back("!");

  TLines Lines;
  AddHead(Lines, Head);
  Lines.Add("! log file /tmp/ospfd.log");
  AddBangs(Lines, 3);
  for (const std::string& Line : Interfaces)
    Lines.Add(Line);
  Lines.Add("router ospf");
  if (AdvertiseDefaultRoute)
    Lines.Add(" default-information originate");
  AddOSPFRedistribution(Lines, OSPF);
  return FinishOSPFFile(Lines, Networks, Check, Text, Error);
}

bool BuildOSPF6DConfig(const TQuaggaHead& Head, const TQuaggaDaemonValues& OSPF6, const TQuaggaLANView& LAN,
                       std::string& Text, std::string& Error)
{
  TValueCheck Check;
  CheckHead(Check, Head);
  Check.Interval(OSPF6.HelloInterval, "hello interval");
  Check.Interval(OSPF6.DeadInterval, "dead interval");
  TLines Lines;
  AddHead(Lines, Head);
  Lines.Add("! log file /tmp/ospf6d.log");
  AddBangs(Lines, 3);
  Lines.Add("interface eth0");
  Lines.Add(" ipv6 ospf6 network broadcast");
  std::vector<std::string> Intervals;
  AddIntervalLines(Intervals, " ipv6 ospf6 ", OSPF6);
  for (const std::string& Line : Intervals)
    Lines.Add(Line);
  // The password is optional, so it is checked only when there is one; an empty word would fail
  // the file.
  if (!LAN.OSPFPassword.empty())
  {
    Check.Word(LAN.OSPFPassword, "OSPF interface password");
    Lines.Add(" ipv6 ospf6 message-digest-key 1 ", LAN.OSPFPassword);
  }
  Lines.Add("!");
  Lines.Add("interface tun0");
  Lines.Add("!");
  Lines.Add("router ospf6");
  AddOSPFRedistribution(Lines, OSPF6);
  std::vector<std::string> Router;
  if (LAN.DynamicRouting && !LAN.Network.empty() && LAN.NetworkIsIPv6)
  {
    Check.Word(LAN.Network, "LAN network");
    Check.Word(LAN.Area, "LAN area");
    Router.push_back(" area " + LAN.Area + " range " + LAN.Network);
  }
  for (const TQuaggaLANAlias& Alias : LAN.Aliases)
  {
    if (Alias.Network.empty() || !Alias.DynamicRouting || !Alias.IsIPv6)
      continue;
    Check.Word(Alias.Network, "alias network");
    Check.Word(Alias.Area, "alias area");
    Router.push_back(" area " + Alias.Area + " range " + Alias.Network);
    // One interface line per area: two aliases in the same area give two range lines but name the
    // interface once.
    const std::string Line = "interface eth0 area " + Alias.Area;
    if (!Contains(Router, Line))
      Router.push_back(Line);
  }
  return FinishOSPFFile(Lines, Router, Check, Text, Error);
}

bool BuildRIPConfig(const TQuaggaHead& Head, std::string_view Router, std::string& Text, std::string& Error)
{
  TValueCheck Check;
  CheckHead(Check, Head);
  TLines Lines;
  AddHead(Lines, Head);
  // Router goes in without a check, unlike the values of the head, so it has to be a fixed word
  // from the calling code and not a setting.
  Lines.Add("router ", Router);
  Lines.Add(" network eth0");
  Lines.Add(" network tun0");
  if (Check.Failed(Text, Error))
    return false;
  Text = Lines.Take();
  return true;
}

std::string BuildWatchquaggaConf(bool OSPF, bool OSPF6, bool BGP, bool RIP, bool RIPNG)
{
  std::string Daemons;
  // The order of this list is the order of the names in the file. OSPF and BGP alone give
  // DAEMONS="ospfd bgpd"; with everything off the line stays, with an empty list.
  for (auto [On, Name] : {std::pair{OSPF, "ospfd"}, std::pair{OSPF6, "ospf6d"}, std::pair{BGP, "bgpd"},
                          std::pair{RIP, "rip"}, std::pair{RIPNG, "ripng"}})
  {
    if (!On)
      continue;
    if (!Daemons.empty())
      Daemons.push_back(' ');
    Daemons.append(Name);
  }
  return "DAEMONS=\"" + Daemons + "\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n";
}

} // namespace corvalin
