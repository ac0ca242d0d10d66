// One SNMP v1/v2c request from datagram to reply: the strict decoder, the
// Get, GetNext, GetBulk and Set handlers over the registry, and the reply
// encoder, which never writes past the reply buffer.
//
// Malformed datagrams and a wrong community get no reply (counted). Set is
// refused (noAccess in v2c, noSuchName in v1). A reply that does not fit:
// GetBulk returns the bindings that fit (RFC 3416); Get and GetNext answer
// tooBig with the request's names and NULL values (or none, when even those
// do not fit). GetBulk runs its max-repetitions until the reply is full or
// the walk ends, so a huge count costs no more than one full reply.
#pragma once

#include "monitoring/snmpoid.h"
#include "monitoring/snmpregistry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// The largest datagram the agent reads and the largest reply it writes.
inline constexpr size_t SNMPMaxDatagram = 2048;

enum TSNMPErrorStatus : int32_t
{
  seNoError = 0,
  seTooBig = 1,
  seNoSuchName = 2,
  seNoAccess = 6,
};

struct TSNMPRequest
{
  std::string Community;
  uint8_t PDUType = 0;
  int32_t Version = 0; // 0 SNMPv1, 1 SNMPv2c
  int32_t RequestId = 0;
  // The error-status and error-index fields for PDUs other than GetBulk.
  int32_t NonRepeaters = 0;
  int32_t MaxRepetitions = 0;
  std::vector<TSNMPOID> Names;
};

enum TSNMPDecodeResult
{
  drOK,
  drMalformed,
  drBadVersion,
};

TSNMPDecodeResult DecodeSNMPRequest(const uint8_t* Data, size_t Length, TSNMPRequest& Request);

// What the agent counts for the snmp group; bumped by the handling thread,
// read by the group's refresh.
struct TSNMPCounters
{
  std::atomic<uint32_t> InPkts{0};
  std::atomic<uint32_t> OutPkts{0};
  std::atomic<uint32_t> InBadVersions{0};
  std::atomic<uint32_t> InBadCommunityNames{0};
  std::atomic<uint32_t> InASNParseErrs{0};
  std::atomic<uint32_t> InTotalReqVars{0};
  std::atomic<uint32_t> InGetRequests{0};
  std::atomic<uint32_t> InGetNexts{0};
  std::atomic<uint32_t> InSetRequests{0};
  std::atomic<uint32_t> OutTooBigs{0};
  std::atomic<uint32_t> OutNoSuchNames{0};
  std::atomic<uint32_t> OutGetResponses{0};
};

// Decodes, processes and encodes. The reply's length, 0 for no reply.
// Capacity above SNMPMaxDatagram is not used.
size_t HandleSNMPRequest(const TSNMPRegistry& Registry, const std::string& Community, const uint8_t* Data,
                         size_t Length, uint8_t* Reply, size_t Capacity, TSNMPCounters* Counters = nullptr);

} // namespace corvalin
