// The cipher suites the TLS engines know, by the engine's names
// (ECDHE_RSA_AES256_SHA ...), with the TLS library's name of each. Suites the
// library no longer has (static Diffie-Hellman) stay in the table without a
// library name, so that asking for them is refused with a log line instead of
// failing silently or being mapped to another suite.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvalin
{

struct TTLSCipherSuiteInfo
{
  std::string_view Name;
  // nullptr: the library cannot negotiate this suite any more.
  const char* LibraryName;
  // Why it is missing, for the refusal line.
  std::string_view Missing;
};

std::span<const TTLSCipherSuiteInfo> TLSCipherSuites();

// Index into TLSCipherSuites(), -1 for an unknown name.
int32_t FindTLSCipherSuite(std::string_view Name);

// The engine's name of a suite given by the library's name; empty when the
// table does not have it.
std::string_view TLSCipherSuiteOfLibraryName(std::string_view LibraryName);

// Logs that suite Index cannot be offered; once per process and suite, since
// the fixed suite lists of the sockets ask again for every connection.
void ReportUnavailableTLSCipherSuite(int32_t Index);

// Lets the next refusal of every suite be logged again (tests).
void ForgetReportedTLSCipherSuites();

} // namespace corvalin
