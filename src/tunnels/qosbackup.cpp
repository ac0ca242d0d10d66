#include "tunnels/qosbackup.h"

#include "config/backupblob.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"
#include "tunnels/qossettingscopy.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"

namespace corvalin
{

namespace
{

constexpr const char* RootTag = "QOSBACKUP";
constexpr const char* ClassesTag = "TRAFFICCLASSES";
constexpr const char* RulesTag = "TRAFFICRULES";

void ImportXML(const TXML& Node, TPersistent& Object, const char* Tag)
{
  TRTTIManager View;
  View.SetTagName(Tag);
  View.SetRTTIObject(&Object);
  View.ApplyXML(Node);
  View.RunLoadedHooks();
}

} // namespace

std::string SettingsObjectXML(TPersistent& Object, const char* Tag, int32_t Depth)
{
  TRTTIManager View;
  View.SetTagName(Tag);
  View.SetRTTIObject(&Object);
  return View.ObjectsToXML(Depth);
}

std::string QoSBackup(const TTunnelTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules,
                      const std::string& UserPassword)
{
  // The views only read; binding wants a mutable object.
  std::string Text = std::string("<") + RootTag + ">\n";
  Text += SettingsObjectXML(const_cast<TTunnelTrafficClassCollection&>(Classes), ClassesTag, 1);
  Text += SettingsObjectXML(const_cast<TTrafficRuleCollection&>(Rules), RulesTag, 1);
  Text += std::string("</") + RootTag + ">\n";
  return EncryptBackupBlob(Text, BackupPassPhrase(UserPassword), QoSBackupContentId);
}

int32_t QoSRestore(const std::string& Blob, const std::string& UserPassword,
                   TTunnelTrafficClassCollection& Classes, TTrafficRuleCollection& Rules)
{
  std::string Text;
  const int32_t Result = DecryptBackupBlob(Blob, BackupPassPhrase(UserPassword), QoSBackupContentId, Text);
  if (Result != bbOK)
    return Result;
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  const TXML* ClassesNode = Document.FindNode(std::string(RootTag) + "." + ClassesTag);
  const TXML* RulesNode = Document.FindNode(std::string(RootTag) + "." + RulesTag);
  if (!ClassesNode || !RulesNode || ClassesNode->CountItems() == 0)
    return bbInvalidFormat;
  TTunnelTrafficClassCollection ScratchClasses(nullptr);
  TTrafficRuleCollection ScratchRules(ScratchClasses);
  ImportXML(*ClassesNode, ScratchClasses, ClassesTag);
  ImportXML(*RulesNode, ScratchRules, RulesTag);
  CopyQoSSettings(ScratchClasses, ScratchRules, Classes, Rules, true);
  return bbOK;
}

} // namespace corvalin
