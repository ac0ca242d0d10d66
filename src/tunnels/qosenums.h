// The choices of QoS classes and rules. Their value names are what the
// configuration file and the user interfaces show, so they never change; the
// bonding engine keeps the class choices in one byte each.
#pragma once

#include "config/enumdescriptor.h"

#include <cstdint>

namespace corvalin
{

// Channel selection criteria, in order of importance.
enum TOptimizationPriority : uint8_t
{
  opNone,
  opLinkStability,
  opPacketLoss,
  opCost,
  opLatency,
  opBandwidth,
};
CORVALIN_ENUM_DESCRIPTOR(TOptimizationPriority, opNone, opLinkStability, opPacketLoss, opCost, opLatency,
                         opBandwidth);

// Data, parity and whole-copy slices: (1,0,0) (1,1,0) (1,2,0) (2,0,1) (3,0,1) (4,0,1).
enum TParityMode : uint8_t
{
  pmNone,
  pmSingleParity,
  pmDoubleParity,
  pmDuplicate,
  pmTriplicate,
  pmQuadruplicate,
};
CORVALIN_ENUM_DESCRIPTOR(TParityMode, pmNone, pmSingleParity, pmDoubleParity, pmDuplicate, pmTriplicate,
                         pmQuadruplicate);

enum TWhenNoCompliantChannelsAvailable : uint8_t
{
  ncDropPackets,
  ncSendOnAnyChannel,
};
CORVALIN_ENUM_DESCRIPTOR(TWhenNoCompliantChannelsAvailable, ncDropPackets, ncSendOnAnyChannel);

// woTCPOptimization hands the class's TCP flows to bulk bonding.
enum TWANOptimizer : uint8_t
{
  woNone,
  woTCPOptimization,
};
CORVALIN_ENUM_DESCRIPTOR(TWANOptimizer, woNone, woTCPOptimization);

enum TClassifyIPProtocol : uint8_t
{
  cpIgnore,
  cpTCP,
  cpUDP,
  cpICMP,
  cpIGMP,
  cpEGP,
  cpIGP,
  cpRSVP,
  cpGRE,
  cpESP,
  cpAH,
  cpEIGRP,
  cpOSPF,
  cpVRRP,
  cpL2TP,
  cpSCTP,
  cpFC,
  cpIPIP,
  cpIPV6,
};
CORVALIN_ENUM_DESCRIPTOR(TClassifyIPProtocol, cpIgnore, cpTCP, cpUDP, cpICMP, cpIGMP, cpEGP, cpIGP, cpRSVP,
                         cpGRE, cpESP, cpAH, cpEIGRP, cpOSPF, cpVRRP, cpL2TP, cpSCTP, cpFC, cpIPIP, cpIPV6);

enum TClassifyIPAddress : uint8_t
{
  caIgnore,
  caSource,
  caDestination,
  caSourceOrDestination,
  caSourceAndDestination,
};
CORVALIN_ENUM_DESCRIPTOR(TClassifyIPAddress, caIgnore, caSource, caDestination, caSourceOrDestination,
                         caSourceAndDestination);

enum TClassifyTCPUDPPort : uint8_t
{
  coIgnore,
  coSource,
  coDestination,
  coSourceOrDestination,
  coSourceAndDestination,
};
CORVALIN_ENUM_DESCRIPTOR(TClassifyTCPUDPPort, coIgnore, coSource, coDestination, coSourceOrDestination,
                         coSourceAndDestination);

enum TClassifyTOS : uint8_t
{
  ctIgnore,
  ctEqual,
  ctNotEqual,
};
CORVALIN_ENUM_DESCRIPTOR(TClassifyTOS, ctIgnore, ctEqual, ctNotEqual);

inline constexpr int32_t ClassifyIPProtocolCount = 19;

// The IP protocol number of a protocol choice; 0 for cpIgnore and for an
// ordinal outside the enumeration.
constexpr uint8_t IPProtocolKindToNumber(uint32_t Kind)
{
  constexpr uint8_t Numbers[ClassifyIPProtocolCount] = {0,  6,  17, 1,   2,   8,   9,   46, 47, 50,
                                                        51, 88, 89, 112, 115, 132, 133, 4,  41};
  return Kind < uint32_t(ClassifyIPProtocolCount) ? Numbers[Kind] : 0;
}

} // namespace corvalin
