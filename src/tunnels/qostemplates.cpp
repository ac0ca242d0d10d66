/*
 * Holds the tables of built-in QoS classes and rules, and the template object that owns one pair
 * of collections. FillManufacturingDefaults empties a pair and writes the tables into it, classes
 * before the rules that name them. The template object gets there in two ways: through its
 * write-only restore property, and once through ApplyDefaultsOnFirstStart, where FDefaultsApplied
 * keeps later starts from filling the templates again.
 */
#include "tunnels/qostemplates.h"

#include "tunnels/qosenums.h"
#include "tunnels/qossettingscopy.h"

#include <cstdint>

namespace corvalin
{

namespace
{

// MinBandwidth, FEC and PreferredChannels are written only when they differ from null, pmNone and
// 0; otherwise the class keeps the value it was created with.
struct TDefaultClass
{
  const char* Name;
  uint32_t MaxBondingLatency;
  int32_t RequiredLinkStability;
  bool ModerateQueue;
  const char* MinBandwidth; // null: the class default
  TOptimizationPriority First;
  TOptimizationPriority Second;
  TParityMode FEC;
  int32_t PreferredChannels; // 0: the class default
  bool GuaranteedDelivery;
  bool DataCompression;
};

// The names are keys: each TargetClass of the rule table, and the default class text set at the
// end of the fill, repeats one of them letter for letter. Rename both sides together.
constexpr TDefaultClass DefaultClasses[] = {
    {"Default", 250, 75, true, nullptr, opCost, opNone, pmNone, 0, false, true},
    {"DNS Lookups", 50, 75, true, nullptr, opLatency, opCost, pmNone, 0, false, true},
    {"Interactive", 100, 85, true, nullptr, opLatency, opCost, pmSingleParity, 3, false, true},
    {"RTMP Video streaming", 500, 75, true, nullptr, opLatency, opCost, pmNone, 0, false, false},
    {"Web surfing", 250, 75, true, nullptr, opCost, opNone, pmNone, 0, false, true},
    {"Secure Web surfing", 250, 75, true, nullptr, opCost, opNone, pmNone, 0, false, false},
    {"Bulk traffic", 500, 75, true, nullptr, opCost, opNone, pmNone, 0, true, false},
    {"VoIP and Videoconferencing", 50, 85, false, "90", opLatency, opCost, pmSingleParity, 3, true, false},
    {"VPN", 150, 75, true, nullptr, opLatency, opCost, pmSingleParity, 3, true, false},
};

// PortKind counts only together with Ports: in the rows with null ports its coIgnore is not
// written to the rule.
struct TDefaultRule
{
  const char* Name;
  TClassifyIPProtocol Protocol;
  const char* Ports; // null: no port criterion
  TClassifyTCPUDPPort PortKind;
  uint32_t TOS; // 0: no ToS criterion
  const char* TargetClass;
};

// A row holds one ToS value, so RTP takes two rows that differ only in the name and in 46 or 40.
// The protocol separates rules on the same port: TCP 443 goes to "Secure Web surfing", UDP 443 to
// "VPN".
constexpr TDefaultRule DefaultRules[] = {
    {"HTTP", cpTCP, "80", coSourceOrDestination, 0, "Web surfing"},
    {"FTP", cpTCP, "20-21", coSourceOrDestination, 0, "Bulk traffic"},
    {"SMTP", cpTCP, "25", coSourceOrDestination, 0, "Bulk traffic"},
    {"DNS", cpUDP, "53", coSourceOrDestination, 0, "DNS Lookups"},
    {"POP3", cpTCP, "110", coSourceOrDestination, 0, "Bulk traffic"},
    {"IMAP", cpTCP, "143", coSourceOrDestination, 0, "Bulk traffic"},
    {"HTTPS", cpTCP, "443", coSourceOrDestination, 0, "Secure Web surfing"},
    {"RDP", cpTCP, "3389", coSourceOrDestination, 0, "Interactive"},
    {"SSH", cpTCP, "22", coSourceOrDestination, 0, "Interactive"},
    {"ICMP", cpICMP, nullptr, coIgnore, 0, "Interactive"},
    {"RTMP", cpTCP, "1935", coSourceOrDestination, 0, "RTMP Video streaming"},
    {"RTP ToS 46", cpUDP, "1024-65535", coSourceAndDestination, 46, "VoIP and Videoconferencing"},
    {"RTP ToS 40", cpUDP, "1024-65535", coSourceAndDestination, 40, "VoIP and Videoconferencing"},
    {"Webex", cpUDP, "9000", coSourceOrDestination, 0, "VoIP and Videoconferencing"},
    {"ESP", cpESP, nullptr, coIgnore, 0, "VPN"},
    {"AH", cpAH, nullptr, coIgnore, 0, "VPN"},
    {"L2TP", cpL2TP, nullptr, coIgnore, 0, "VPN"},
    {"IKE", cpUDP, "500", coSourceAndDestination, 0, "VPN"},
    {"ESP over UDP", cpUDP, "4500", coSourceOrDestination, 0, "VPN"},
    {"L2TP over UDP", cpUDP, "1701", coSourceOrDestination, 0, "VPN"},
    {"DTLS", cpUDP, "443", coSourceOrDestination, 0, "VPN"},
};

} // namespace

void FillManufacturingDefaults(TTunnelTrafficClassCollection& Classes, TTrafficRuleCollection& Rules)
{
  // The rules refer to the classes, so they are removed first and added last.
  Rules.Clear();
  Classes.Clear();
  for (const TDefaultClass& Default : DefaultClasses)
  {
    auto* Class = static_cast<TTunnelTrafficClassCollectionItem*>(Classes.AddNewItem(Default.Name, true));
    // A class that could not be added is passed over; the rest of the set is still filled in.
    if (!Class)
      continue;
    Class->SetMaxBondingLatency(Default.MaxBondingLatency);
    Class->SetRequiredLinkStability(Default.RequiredLinkStability);
    Class->SetModerateQueue(Default.ModerateQueue);
    if (Default.MinBandwidth)
      Class->SetMinBandwidth(Default.MinBandwidth);
    Class->SetFirstPriority(Default.First);
    Class->SetSecondPriority(Default.Second);
    // The table has no column for a third criterion, so it is cleared instead of being left at the
    // class default.
    Class->SetThirdPriority(opNone);
    if (Default.FEC != pmNone)
      Class->SetFECLevel(Default.FEC);
    if (Default.PreferredChannels > 0)
      Class->SetPreferredNumberOfChannels(Default.PreferredChannels);
    Class->SetGuaranteedDelivery(Default.GuaranteedDelivery);
    Class->SetDataCompression(Default.DataCompression);
  }
  for (const TDefaultRule& Default : DefaultRules)
  {
    auto* Rule = static_cast<TTrafficRuleCollectionItem*>(Rules.AddNewItem(Default.Name, true));
    if (!Rule)
      continue;
    Rule->SetIPProtocolKind(Default.Protocol);
    if (Default.Ports)
    {
      Rule->SetPortRange(Default.Ports);
      Rule->SetTCPUDPPortKind(Default.PortKind);
    }
    if (Default.TOS != 0)
    {
      Rule->SetTOSKind(ctEqual);
      Rule->SetTOS(Default.TOS);
    }
    // The target is given as text; the loop above has already added the classes.
    Rule->GetTargetClass()->SetText(Default.TargetClass);
  }
  Rules.SetDefaultClassText("Default");
}

// Built on the first call and shared by all objects. RestoreManufacturingDefaults has no getter
// and is not stored: it acts as a command, and a stored value would replace the templates again
// when it was loaded. DefaultsApplied is hidden but stored, since the first-start check needs it
// after a restart.
const TPropertyTable& TQoSTemplates::ClassProperties()
{
  using C = TQoSTemplates;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TQoSTemplates")
          .Add("TrafficClasses", &C::GetTrafficClasses,
               Shown("QoS Traffic classes", "QoS Traffic classes used for different kinds of traffic"))
          .Add("TrafficRules", &C::GetTrafficRules,
               Shown(
                   "QoS Traffic rules",
                   "QoS Traffic rules used to sort the incoming traffic into the traffic configured classes"))
          .Add<bool>("RestoreManufacturingDefaults", NoGetter, &C::SetRestoreManufacturingDefaults,
                     Shown("Restore Manufacturing Defaults",
                           "Do you wish to replace the templates by the manufacturing defaults? This gives a "
                           "clean set of traffic classes and rules for use inside tunnels.")
                         .NotStored())
          .Add("DefaultsApplied", &C::GetDefaultsApplied, &C::SetDefaultsApplied, Hidden)
          .Build();
  return Table;
}

TQoSTemplates::TQoSTemplates()
    : FTrafficClasses(std::make_unique<TTunnelTrafficClassCollection>(nullptr)),
      FTrafficRules(std::make_unique<TTrafficRuleCollection>(*FTrafficClasses))
{
  FTrafficClasses->SetOwner(this);
  FTrafficRules->SetOwner(this);
  SetObjectName("QoSTemplates");
  SetVisibleName("QoS rules and classes templates");
  SetDescription("The QoS traffic classes and rules stored here are templates to be copied into newly "
                 "created tunnels and VPN client groups; they have no effect by themselves. Using them is "
                 "optional and saves time when many tunnels are created, typically on a hub.");
  SetStoredInFile(true);
  for (TConfigToolList* Tools : {&HTMLTools(), &AJAXTools()})
  {
    Tools->AddTool("qosbackup", "Backup QoS settings", "", false, false);
    Tools->AddTool("qosrestore", "Restore QoS settings", "", false, false);
  }
}

TQoSTemplates::~TQoSTemplates()
{
  // Done by hand so that the collections go while this object, set as their owner, still has its
  // members; the rules go first because they refer to the classes.
  FTrafficRules.reset();
  FTrafficClasses.reset();
}

void TQoSTemplates::SetRestoreManufacturingDefaults(bool)
{
  RestoreManufacturingDefaults();
}

// Refills the same two collection objects, so pointers handed out by GetTrafficClasses,
// GetTrafficRules or Settings stay good, though the items in the collections are new.
void TQoSTemplates::RestoreManufacturingDefaults()
{
  FillManufacturingDefaults(*FTrafficClasses, *FTrafficRules);
  Changed(false);
}

bool TQoSTemplates::ApplyDefaultsOnFirstStart()
{
  if (FDefaultsApplied)
    return false;
  // A configuration written before the flag existed may hold templates of
  // the administrator's own: only empty ones are filled.
  const bool Empty = QoSSettingsEmpty(*FTrafficClasses, *FTrafficRules);
  if (Empty)
    RestoreManufacturingDefaults();
  // Set in both cases: templates found filled on the first start are kept, and emptying them later
  // does not bring the defaults back.
  SetDefaultsApplied(true);
  // Empty was read before the fill; asked again now, the nine classes would make it false.
  return Empty;
}

} // namespace corvalin
