/*
 * Writes a pair of QoS collections as one XML document, seals it as a backup blob, and reverses
 * both steps. QoSBackup goes through QoSBackupText and SettingsObjectXML; QoSRestore decrypts,
 * then hands the text to QoSRestoreText, which parses it and fills the target in its last step.
 * Both directions must use the same tags, content id and pass phrase.
 */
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

constexpr const char* RootTag = "QOSSETTINGS";
constexpr const char* ClassesTag = "TRAFFICCLASSES";
constexpr const char* RulesTag = "TRAFFICRULES";

void ImportXML(const TXML& Node, TPersistent& Object, const char* Tag)
{
  TRTTIManager View;
  View.SetTagName(Tag);
  View.SetRTTIObject(&Object);
  View.ApplyXML(Node);
  // Runs after ApplyXML, so that the hooks find the loaded values in place.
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

std::string QoSBackupText(const TTunnelTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules)
{
  // The views only read; binding wants a mutable object.
  std::string Text = std::string("<") + RootTag + ">\r\n";
  // Depth 1 puts both blocks one level below the root. The restore finds them by path, so their
  // order here is free.
  Text += SettingsObjectXML(const_cast<TTunnelTrafficClassCollection&>(Classes), ClassesTag, 1);
  Text += SettingsObjectXML(const_cast<TTrafficRuleCollection&>(Rules), RulesTag, 1);
  Text += std::string("</") + RootTag + ">\r\n";
  return Text;
}

std::string QoSBackup(const TTunnelTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules,
                      const std::string& UserPassword)
{
  return EncryptBackupBlob(QoSBackupText(Classes, Rules), BackupPassPhrase(UserPassword), QoSBackupContentId);
}

int32_t QoSRestoreText(const std::string& Text, TTunnelTrafficClassCollection& Classes,
                       TTrafficRuleCollection& Rules)
{
  TXML Document;
  Document.SetText(Text);
  if (!Document.Parse())
    return bbInvalidFormat;
  const TXML* ClassesNode = Document.FindNode(std::string(RootTag) + "." + ClassesTag);
  const TXML* RulesNode = Document.FindNode(std::string(RootTag) + "." + RulesTag);
  // The rules element must be there but may be empty, while the classes element needs a child: one
  // class without rules restores, rules without a class do not.
  if (!ClassesNode || !RulesNode || ClassesNode->CountItems() == 0)
    return bbInvalidFormat;
  TTunnelTrafficClassCollection ScratchClasses(nullptr);
  // Built over the scratch classes, so it has to be declared after them.
  TTrafficRuleCollection ScratchRules(ScratchClasses);
  ImportXML(*ClassesNode, ScratchClasses, ClassesTag);
  ImportXML(*RulesNode, ScratchRules, RulesTag);
  CopyQoSSettings(ScratchClasses, ScratchRules, Classes, Rules, true);
  return bbOK;
}

int32_t QoSRestore(const std::string& Blob, const std::string& UserPassword,
                   TTunnelTrafficClassCollection& Classes, TTrafficRuleCollection& Rules)
{
  std::string Text;
  const int32_t Result = DecryptBackupBlob(Blob, BackupPassPhrase(UserPassword), QoSBackupContentId, Text);
  return Result == bbOK ? QoSRestoreText(Text, Classes, Rules) : Result;
}

} // namespace corvalin
