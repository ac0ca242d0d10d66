// The QoS templates: the default set in full, the first start's fill that a
// cleared set survives, the restore on request, and the QoS backup's round
// trip and refusals.
#include "config/backupblob.h"
#include "tests/support/capturelog.h"
#include "tunnels/qosbackup.h"
#include "tunnels/qostemplates.h"
#include "tunnels/rulematchrecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Collects the names in index order, so comparing the result with a list checks the order and the
// count as well as the names.
std::vector<std::string> ClassNames(const TTrafficClassCollection& Classes)
{
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Classes.Count(); ++I)
    Names.push_back(Classes.Class(I)->GetName());
  return Names;
}

// Works like ClassNames, but GetItem has to be cast to the rule type before the name can be read.
// The cast is unchecked and relies on the collection holding only rule items.
std::vector<std::string> RuleNames(const TTrafficRuleCollection& Rules)
{
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Rules.Count(); ++I)
    Names.push_back(static_cast<TTrafficRuleCollectionItem*>(Rules.GetItem(I))->GetName());
  return Names;
}

// Looks a class up by name and returns the found item itself, not a copy. The name has to be in
// the set. A fatal gtest assertion cannot be used in a function that returns a value, so the check
// only records the failure, with the name that was asked for.
const TTunnelTrafficClassCollectionItem& ClassNamed(const TQoSTemplates& Templates, const std::string& Name)
{
  auto* Item = Templates.GetTrafficClasses()->FindItem(Name);
  EXPECT_NE(Item, nullptr) << Name;
  return *static_cast<const TTunnelTrafficClassCollectionItem*>(Item);
}

// The rule counterpart of ClassNamed, with the same precondition that the name is present.
const TTrafficRuleCollectionItem& RuleNamed(const TQoSTemplates& Templates, const std::string& Name)
{
  auto* Item = Templates.GetTrafficRules()->FindItem(Name);
  EXPECT_NE(Item, nullptr) << Name;
  return *static_cast<const TTrafficRuleCollectionItem*>(Item);
}

// The order matters, because the tests compare this list as a whole with what ClassNames returns.
// The fill, the restore and the backup round trip are all held to it.
const std::vector<std::string> DefaultClassNames = {
    "Default",     "DNS Lookups",        "Interactive",  "RTMP Video streaming",
    "Web surfing", "Secure Web surfing", "Bulk traffic", "VoIP and Videoconferencing",
    "VPN"};

TEST(QoSTemplates, TheFirstStartFillsTheDefaultSetInFull)
{
  test::TCaptureLog Log;
  TQoSTemplates Templates;
  // A class made before the fill: the fill's classes continue the numbering.
  Templates.GetTrafficClasses()->AddNewItem("Old", true);
  // Has to be read before the fill, which uses up the number. Class 0 is expected to carry it
  // afterwards.
  const int32_t NextID = Templates.GetTrafficClasses()->GetNextClassID();
  // One class without the flag does not prevent the fill, whereas the two classes in
  // TemplatesOfTheAdministratorWithoutTheFlagAreKept do.
  ASSERT_TRUE(Templates.ApplyDefaultsOnFirstStart());
  EXPECT_TRUE(Templates.GetDefaultsApplied());
  // An exact match, so it also proves that "Old" was replaced and not kept beside the defaults.
  EXPECT_EQ(ClassNames(*Templates.GetTrafficClasses()), DefaultClassNames);
  EXPECT_EQ(Templates.GetTrafficClasses()->Class(0)->GetTrafficClassID(), NextID);
  EXPECT_EQ(
      RuleNames(*Templates.GetTrafficRules()),
      (std::vector<std::string>{"HTTP", "FTP", "SMTP", "DNS",  "POP3",         "IMAP",          "HTTPS",
                                "RDP",  "SSH", "ICMP", "RTMP", "RTP ToS 46",   "RTP ToS 40",    "Webex",
                                "ESP",  "AH",  "L2TP", "IKE",  "ESP over UDP", "L2TP over UDP", "DTLS"}));
  EXPECT_EQ(Templates.GetTrafficRules()->GetDefaultClassText(), "Default");

  // Holds only the settings that differ between the default classes. Those that are the same for
  // all of them, such as the maximum bandwidth and the third priority, are checked as constants in
  // the loop.
  struct TClassRow
  {
    const char* Name;
    uint32_t Latency;
    int32_t Stability;
    bool Moderate;
    const char* MinBandwidth;
    TOptimizationPriority First, Second;
    TParityMode FEC;
    int32_t Channels;
    bool Guaranteed, Compression;
  };
  // One row for each name in DefaultClassNames. The loop walks the rows and not the collection, so
  // a new default class needs a row here or its settings go unchecked.
  const TClassRow Rows[] = {
      {"Default", 250, 75, true, "0%", opCost, opNone, pmNone, 1, false, true},
      {"DNS Lookups", 50, 75, true, "0%", opLatency, opCost, pmNone, 1, false, true},
      {"Interactive", 100, 85, true, "0%", opLatency, opCost, pmSingleParity, 3, false, true},
      {"RTMP Video streaming", 500, 75, true, "0%", opLatency, opCost, pmNone, 1, false, false},
      {"Web surfing", 250, 75, true, "0%", opCost, opNone, pmNone, 1, false, true},
      {"Secure Web surfing", 250, 75, true, "0%", opCost, opNone, pmNone, 1, false, false},
      {"Bulk traffic", 500, 75, true, "0%", opCost, opNone, pmNone, 1, true, false},
      {"VoIP and Videoconferencing", 50, 85, false, "90", opLatency, opCost, pmSingleParity, 3, true, false},
      {"VPN", 150, 75, true, "0%", opLatency, opCost, pmSingleParity, 3, true, false},
  };
  for (const TClassRow& Row : Rows)
  {
    const auto& Class = ClassNamed(Templates, Row.Name);
    EXPECT_EQ(Class.GetMaxBondingLatency(), Row.Latency) << Row.Name;
    EXPECT_EQ(Class.GetRequiredLinkStability(), Row.Stability) << Row.Name;
    EXPECT_EQ(Class.GetModerateQueue(), Row.Moderate) << Row.Name;
    EXPECT_EQ(Class.GetMinBandwidth(), Row.MinBandwidth) << Row.Name;
    EXPECT_EQ(Class.GetMaxBandwidth(), "100%") << Row.Name;
    EXPECT_EQ(Class.GetFirstPriority(), Row.First) << Row.Name;
    EXPECT_EQ(Class.GetSecondPriority(), Row.Second) << Row.Name;
    EXPECT_EQ(Class.GetThirdPriority(), opNone) << Row.Name;
    EXPECT_EQ(Class.GetFECLevel(), Row.FEC) << Row.Name;
    EXPECT_EQ(Class.GetPreferredNumberOfChannels(), Row.Channels) << Row.Name;
    EXPECT_EQ(Class.GetGuaranteedDelivery(), Row.Guaranteed) << Row.Name;
    EXPECT_EQ(Class.GetDataCompression(), Row.Compression) << Row.Name;
    EXPECT_EQ(Class.GetMaxCost(), 100u) << Row.Name;
    EXPECT_EQ(Class.GetWhenNoCompliantChannelsAvailable(), ncSendOnAnyChannel) << Row.Name;
  }

  // The port and TOS values go together with a kind that says how they are compared. Where the
  // kind is coIgnore or ctIgnore, the rows expect an empty range or a TOS of 0.
  struct TRuleRow
  {
    const char* Name;
    TClassifyIPProtocol Protocol;
    const char* Ports;
    TClassifyTCPUDPPort PortKind;
    TClassifyTOS TOSKind;
    uint32_t TOS;
    const char* Target;
  };
  // A sample of the 21 rules, not the full set. The two RTP rows share protocol, ports and target
  // and differ only in the TOS value, 46 against 40, so mixing them up would show here.
  const TRuleRow RuleRows[] = {
      {"HTTP", cpTCP, "80", coSourceOrDestination, ctIgnore, 0, "Web surfing"},
      {"DNS", cpUDP, "53", coSourceOrDestination, ctIgnore, 0, "DNS Lookups"},
      {"ICMP", cpICMP, "", coIgnore, ctIgnore, 0, "Interactive"},
      {"RTP ToS 46", cpUDP, "1024-65535", coSourceAndDestination, ctEqual, 46, "VoIP and Videoconferencing"},
      {"RTP ToS 40", cpUDP, "1024-65535", coSourceAndDestination, ctEqual, 40, "VoIP and Videoconferencing"},
      {"L2TP", cpL2TP, "", coIgnore, ctIgnore, 0, "VPN"},
      {"IKE", cpUDP, "500", coSourceAndDestination, ctIgnore, 0, "VPN"},
      {"DTLS", cpUDP, "443", coSourceOrDestination, ctIgnore, 0, "VPN"},
  };
  for (const TRuleRow& Row : RuleRows)
  {
    const auto& Rule = RuleNamed(Templates, Row.Name);
    EXPECT_EQ(Rule.GetIPProtocolKind(), Row.Protocol) << Row.Name;
    EXPECT_EQ(Rule.GetPortRange(), Row.Ports) << Row.Name;
    EXPECT_EQ(Rule.GetTCPUDPPortKind(), Row.PortKind) << Row.Name;
    EXPECT_EQ(Rule.GetTOSKind(), Row.TOSKind) << Row.Name;
    EXPECT_EQ(Rule.GetTOS(), Row.TOS) << Row.Name;
    EXPECT_EQ(Rule.GetTargetClassText(), Row.Target) << Row.Name;
    EXPECT_EQ(Rule.GetIPAddressKind(), caIgnore) << Row.Name;
    EXPECT_EQ(Rule.GetVLANId(), 0u) << Row.Name;
  }

  // Every rule compiles to an entry whose class exists.
  TCompiledTrafficRules Table;
  // 21 is the number of rule names listed above. The assertion is fatal because the loop below
  // reads that many entries of the table.
  ASSERT_EQ(Templates.GetTrafficRules()->CompileRules(Table), 21);
  EXPECT_EQ(Table.DefaultClassID, ClassNamed(Templates, "Default").GetTrafficClassID());
  for (int32_t I = 0; I < 21; ++I)
    EXPECT_GE(Table.Entries[I].ResultID, 2) << I;
}

TEST(QoSTemplates, ClearedTemplatesStayClearedAfterTheFirstStart)
{
  TQoSTemplates Templates;
  ASSERT_TRUE(Templates.ApplyDefaultsOnFirstStart());
  Templates.GetTrafficRules()->Clear();
  Templates.GetTrafficClasses()->Clear();
  // Leaves one class and no flagless state: the first test also starts from one class and gets
  // filled, so here it is the flag that holds the fill back.
  Templates.GetTrafficClasses()->AddNewItem("Default", true);
  // The next start finds the stored flag: the administrator's choice holds.
  EXPECT_FALSE(Templates.ApplyDefaultsOnFirstStart());
  EXPECT_EQ(Templates.GetTrafficClasses()->Count(), 1);
  EXPECT_EQ(Templates.GetTrafficRules()->Count(), 0);
}

// The call returns false because nothing was filled, yet it still sets the flag. The decision is
// therefore settled for later starts too, even if the administrator removes classes afterwards.
TEST(QoSTemplates, TemplatesOfTheAdministratorWithoutTheFlagAreKept)
{
  TQoSTemplates Templates;
  Templates.GetTrafficClasses()->AddNewItem("Default", true);
  Templates.GetTrafficClasses()->AddNewItem("Mine", true);
  EXPECT_FALSE(Templates.ApplyDefaultsOnFirstStart());
  EXPECT_TRUE(Templates.GetDefaultsApplied());
  EXPECT_EQ(ClassNames(*Templates.GetTrafficClasses()), (std::vector<std::string>{"Default", "Mine"}));
}

// The written value is ignored: false restores just as true does, and the class that was there
// before is replaced.
TEST(QoSTemplates, EveryWriteOfTheRestoreActionRestores)
{
  for (const bool Value : {false, true})
  {
    // A new object for each value, so that the second pass cannot pass on what the first one
    // restored.
    TQoSTemplates Templates;
    Templates.GetTrafficClasses()->AddNewItem("Mine", true);
    Templates.SetRestoreManufacturingDefaults(Value);
    EXPECT_EQ(ClassNames(*Templates.GetTrafficClasses()), DefaultClassNames) << Value;
    EXPECT_EQ(Templates.GetTrafficRules()->Count(), 21) << Value;
  }
}

TEST(QoSBackup, RestoresWhatWasSaved)
{
  TQoSTemplates Source;
  Source.RestoreManufacturingDefaults();
  // Moves the default class away from the manufacturer's "Default", so the target can get "VPN"
  // only from the backup and not from a fill of its own.
  Source.GetTrafficRules()->SetDefaultClassText("VPN");
  const std::string Blob = QoSBackup(*Source.GetTrafficClasses(), *Source.GetTrafficRules(), "secret");

  TQoSTemplates Target;
  // A class that is not in the backup. The exact name comparison below shows that restoring
  // replaces the set and does not merge into it.
  Target.GetTrafficClasses()->AddNewItem("Mine", true);
  ASSERT_EQ(QoSRestore(Blob, "secret", *Target.GetTrafficClasses(), *Target.GetTrafficRules()), bbOK);
  EXPECT_EQ(ClassNames(*Target.GetTrafficClasses()), DefaultClassNames);
  EXPECT_EQ(RuleNames(*Target.GetTrafficRules()), RuleNames(*Source.GetTrafficRules()));
  EXPECT_EQ(Target.GetTrafficRules()->GetDefaultClassText(), "VPN");
  const auto& VoIP = ClassNamed(Target, "VoIP and Videoconferencing");
  // "90" is the one minimum bandwidth among the defaults that is not "0%", so a field lost on the
  // way would be noticed.
  EXPECT_EQ(VoIP.GetMinBandwidth(), "90");
  EXPECT_EQ(VoIP.GetPreferredNumberOfChannels(), 3);
  EXPECT_EQ(RuleNamed(Target, "RTP ToS 46").GetTOS(), 46u);
  EXPECT_EQ(RuleNamed(Target, "RTP ToS 46").GetTargetClassText(), "VoIP and Videoconferencing");
}

TEST(QoSBackup, RefusedBackupsChangeNothing)
{
  test::TCaptureLog Log;
  TQoSTemplates Source;
  Source.RestoreManufacturingDefaults();
  const std::string Blob = QoSBackup(*Source.GetTrafficClasses(), *Source.GetTrafficRules(), "secret");
  std::string Damaged = Blob;
  // Changes one character in the middle and keeps the length. The choice between 'A' and 'B'
  // guarantees a real change: an 'A' becomes 'B', anything else becomes 'A'.
  Damaged[Damaged.size() / 2] = Damaged[Damaged.size() / 2] == 'A' ? 'B' : 'A';
  // Encrypted with the matching pass phrase and content id, so the refusal has to come from the
  // empty class list and not from the decryption.
  const std::string NoClasses = EncryptBackupBlob("<QOSSETTINGS><TRAFFICCLASSES></TRAFFICCLASSES>"
                                                  "<TRAFFICRULES></TRAFFICRULES></QOSSETTINGS>",
                                                  BackupPassPhrase(""), QoSBackupContentId);
  // The cases fail at different stages: some cannot be decrypted with the given password, one
  // carries another content id, and others decrypt properly but hold unusable XML.
  const struct
  {
    const char* Case;
    std::string Blob;
    std::string Password;
  } Cases[] = {
      {"wrong password", Blob, "guess"},
      {"damaged", Damaged, "secret"},
      {"not a backup", "hello", ""},
      {"empty", "", ""},
      {"an object backup", EncryptBackupBlob("<X/>", BackupPassPhrase(""), ObjectBackupContentId("TUNNEL")),
       ""},
      {"no classes", NoClasses, ""},
      {"other XML", EncryptBackupBlob("<A><B>1</B></A>", BackupPassPhrase(""), QoSBackupContentId), ""},
  };
  for (const auto& C : Cases)
  {
    // Each case gets its own target with one class and one rule, so a change made by one refusal
    // cannot hide in the next.
    TQoSTemplates Target;
    Target.GetTrafficClasses()->AddNewItem("Mine", true);
    Target.GetTrafficRules()->AddNewItem("Rule", true);
    // Only the refusal is required here. Which error code comes back is left open.
    EXPECT_NE(QoSRestore(C.Blob, C.Password, *Target.GetTrafficClasses(), *Target.GetTrafficRules()), bbOK)
        << C.Case;
    // Both collections are checked, since a restore that cleared or filled one of them before
    // refusing would leave classes and rules that no longer belong together.
    EXPECT_EQ(ClassNames(*Target.GetTrafficClasses()), std::vector<std::string>{"Mine"}) << C.Case;
    EXPECT_EQ(RuleNames(*Target.GetTrafficRules()), std::vector<std::string>{"Rule"}) << C.Case;
  }
}

} // namespace
} // namespace corvalin
