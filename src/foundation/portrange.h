// A TCP/UDP port or port range given as text ("8080", "1000-2000", "0-0").
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

class TPortRange
{
public:
  // The property setter: refused text changes nothing.
  void SetPortString(const std::string& Text);
  const std::string& PortString() const { return FPortString; }

  // Host order.
  uint16_t FirstPort = 0;
  uint16_t LastPort = 0;

private:
  std::string FPortString;
};

} // namespace corvalin
