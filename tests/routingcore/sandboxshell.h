// The output of a shell command, for the cases that run only inside the
// sandbox and look at the kernel's tables with ip.
#pragma once

#include <cstdio>
#include <string>

namespace corvalin::test
{

inline std::string SandboxShell(const std::string& Command)
{
  std::string out;
  if (FILE* pipe = popen(Command.c_str(), "r"))
  {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
      out += buffer;
    pclose(pipe);
  }
  return out;
}

} // namespace corvalin::test
