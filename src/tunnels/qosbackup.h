// The QoS backup of the web tools: a set of traffic classes and rules saved
// as XML inside the encrypted backup container, and loaded back. A restore
// reads the whole backup into a scratch set first, so a damaged, foreign or
// wrongly decrypted file changes nothing.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

class TPersistent;
class TTunnelTrafficClassCollection;
class TTrafficRuleCollection;

inline constexpr const char* QoSBackupContentId = "qoscnf01";

// The configuration XML of one object under the element Tag, at Depth.
std::string SettingsObjectXML(TPersistent& Object, const char* Tag, int32_t Depth = 0);

// The backup's text: the classes under "TRAFFICCLASSES" and the rules under
// "TRAFFICRULES" inside "QOSSETTINGS".
std::string QoSBackupText(const TTunnelTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules);
// Loads a backup's text into Classes and Rules through a scratch set: bbOK,
// or bbInvalidFormat (nothing changed) for a text without a class.
int32_t QoSRestoreText(const std::string& Text, TTunnelTrafficClassCollection& Classes,
                       TTrafficRuleCollection& Rules);

// The blob for the user's password (empty: the fixed pass phrase only).
std::string QoSBackup(const TTunnelTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules,
                      const std::string& UserPassword);

// A backup result code (config/backupblob.h); bbInvalidFormat also for a
// backup that decrypts but holds no class. Only bbOK changes the target.
int32_t QoSRestore(const std::string& Blob, const std::string& UserPassword,
                   TTunnelTrafficClassCollection& Classes, TTrafficRuleCollection& Rules);

} // namespace corvalin
