// The configuration files the appliance writes for the daemons it drives
// (DNS proxy, NTP): replaced in one go, so a daemon restarted at any moment
// reads either the old file or the whole new one, never half of it.
#pragma once

#include <string>

namespace corvalin
{

// Writes Text as the whole new content of Path (mode 0600, through a fresh
// temporary file and a rename), creating Path's folder (mode 0755) when it
// is missing. False with the reason logged at Error; Path is then untouched.
bool WriteServiceFile(const std::string& Path, const std::string& Text);

// Where the daemons' generated run files go: "/var/run/conf/" for the
// appliance's own configuration directory "/etc/"; a daemon given another
// configuration directory (a test, a development run) keeps them below it,
// in "run/conf/", so that it never writes the machine's files.
std::string ServiceRunDirectory();

} // namespace corvalin
