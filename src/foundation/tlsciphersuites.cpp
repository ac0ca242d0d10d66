/*
 * Serves lookups over one constant table of cipher suites, whose row number is the index callers
 * pass around. A caller turns an engine name into an index, reads that row from the table, and
 * reports the index when the row has no library name. The only changing state is one flag per row
 * that remembers whether its refusal was logged; it is atomic, so no lock is needed.
 */
#include "foundation/tlsciphersuites.h"

#include "foundation/log.h"

#include <array>
#include <atomic>

namespace corvalin
{

namespace
{

constexpr std::string_view CStaticDH = "static Diffie-Hellman";

// Row order is the index: "RSA_AES128_SHA" is 0 and "DH_RSA_AES128_SHA" is 18, so inserting or
// moving a row shifts the indexes after it. A row without a library name carries a reason instead.
constexpr TTLSCipherSuiteInfo CSuites[] = {
    {"RSA_AES128_SHA", "AES128-SHA", {}},
    {"RSA_AES256_SHA", "AES256-SHA", {}},
    {"RSA_AES128_SHA256", "AES128-SHA256", {}},
    {"RSA_AES256_SHA256", "AES256-SHA256", {}},
    {"RSA_AES128_GCM_SHA256", "AES128-GCM-SHA256", {}},
    {"RSA_AES256_GCM_SHA384", "AES256-GCM-SHA384", {}},
    {"DHE_RSA_AES128_SHA", "DHE-RSA-AES128-SHA", {}},
    {"DHE_RSA_AES256_SHA", "DHE-RSA-AES256-SHA", {}},
    {"DHE_RSA_AES128_SHA256", "DHE-RSA-AES128-SHA256", {}},
    {"DHE_RSA_AES256_SHA256", "DHE-RSA-AES256-SHA256", {}},
    {"DHE_RSA_AES128_GCM_SHA256", "DHE-RSA-AES128-GCM-SHA256", {}},
    {"DHE_RSA_AES256_GCM_SHA384", "DHE-RSA-AES256-GCM-SHA384", {}},
    {"ECDHE_RSA_AES128_SHA", "ECDHE-RSA-AES128-SHA", {}},
    {"ECDHE_RSA_AES256_SHA", "ECDHE-RSA-AES256-SHA", {}},
    {"ECDHE_RSA_AES128_SHA256", "ECDHE-RSA-AES128-SHA256", {}},
    {"ECDHE_RSA_AES256_SHA384", "ECDHE-RSA-AES256-SHA384", {}},
    {"ECDHE_RSA_AES128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", {}},
    {"ECDHE_RSA_AES256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", {}},
    {"DH_RSA_AES128_SHA", nullptr, CStaticDH},
    {"DH_RSA_AES256_SHA", nullptr, CStaticDH},
    {"DH_RSA_AES128_SHA256", nullptr, CStaticDH},
    {"DH_RSA_AES256_SHA256", nullptr, CStaticDH},
    {"DH_RSA_AES128_GCM_SHA256", nullptr, CStaticDH},
    {"DH_RSA_AES256_GCM_SHA384", nullptr, CStaticDH},
};

constexpr size_t CSuiteCount = std::size(CSuites);

// Runs parallel to CSuites, sized from it so that a new row gets its flag.
std::array<std::atomic<bool>, CSuiteCount> GReported{};

} // namespace

std::span<const TTLSCipherSuiteInfo> TLSCipherSuites()
{
  return CSuites;
}

int32_t FindTLSCipherSuite(std::string_view Name)
{
  for (size_t I = 0; I < CSuiteCount; ++I)
    if (CSuites[I].Name == Name)
      return static_cast<int32_t>(I);
  return -1;
}

std::string_view TLSCipherSuiteOfLibraryName(std::string_view LibraryName)
{
  // The null test must come first, because comparing with a null C string is undefined.
  for (const auto& Suite : CSuites)
    if (Suite.LibraryName && LibraryName == Suite.LibraryName)
      return Suite.Name;
  return {};
}

void ReportUnavailableTLSCipherSuite(int32_t Index)
{
  if (Index < 0 || static_cast<size_t>(Index) >= CSuiteCount)
    return;
  // The exchange sets the flag and returns the old value in one step, so of several threads
  // refusing the same suite just one logs. Relaxed order is enough, as the flag guards no other
  // data.
  if (GReported[static_cast<size_t>(Index)].exchange(true, std::memory_order_relaxed))
    return;
  const auto& Suite = CSuites[Index];
  LogFmt(lsWarning, "TLS: cipher suite ", Suite.Name, " (", Suite.Missing,
         ") is not supported by the TLS library and is not offered");
}

void ForgetReportedTLSCipherSuites()
{
  for (auto& Flag : GReported)
    Flag.store(false, std::memory_order_relaxed);
}

} // namespace corvalin
