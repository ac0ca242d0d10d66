// The configuration files in the configuration directory ("/etc/" on the
// appliance): the encrypted "config-ng.bin", the plain "config-ng.xml" that
// the storage converts into it, the classic firmware's "config.xml" and the
// factory template "config-template.xml". Which of them exist decides how the
// daemon starts: with the stored configuration, a converted older one, or the
// built-in default.
#pragma once

#include <string>

namespace corvalin
{

std::string ConfigurationBasePath();     // the storage's base name, "config-ng"
std::string ConfigurationXMLPath();      // "config-ng.xml"
std::string ConfigurationBinPath();      // "config-ng.bin"
std::string ClassicConfigurationPath();  // "config.xml"
std::string ConfigurationTemplatePath(); // "config-template.xml"

// The configuration a device without any configuration file starts with:
// the administrator group "root" with its member "root". It holds no
// password: the root user is created on load with a random initial password.
const std::string& DefaultConfigurationText();

// When neither config-ng.xml nor config-ng.bin exists and the classic file
// does: logs the conversion at Notice and copies the classic file's lines
// into config-ng.xml. True when it converted.
bool ConvertClassicConfiguration();

// True when config-ng.bin and config-ng.xml are each missing or empty: the
// device has no configuration at all.
bool ConfigurationMissing();

// Writes Text as the whole new content of Path (mode 0600): into a fresh
// temporary file beside it, synced, then renamed over Path. False, with the
// reason logged at Error, when any step failed; Path is then untouched.
bool WriteTextFile(const std::string& Path, const std::string& Text);

// Copies the lines of From into To (each line ended by a line feed) as
// WriteTextFile does. False when From cannot be read or To cannot be written.
bool CopyTextFileLines(const std::string& From, const std::string& To);

} // namespace corvalin
