// The channels a piece went out on, one bit per channel of its tunnel group
// (TConnectedTunnelInterface::CarrierBit), so that a channel falling silent
// sends again only what may really be missing at the peer, not everything
// the whole group sent in that span. The bits live in the copies kept for
// resending (retransmissionmanager.h).
#pragma once

#include <cstdint>

namespace corvalin
{

// A channel beyond the 31 bits shares UntrackedCarrier, which never counts as
// answering: such a piece goes again.
inline constexpr uint32_t UntrackedCarrier = 0x80000000u;
inline constexpr uint32_t AllCarriers = 0xFFFFFFFFu;

// The lowest bit that none of Used holds, UntrackedCarrier when all 31 are
// taken.
uint32_t FreeCarrierBit(uint32_t Used);

// Whether a piece last sent on Carriers may be missing at the peer while the
// channels of Doubt are silent (or fell silent within the span looked at).
// The other channels are TCP streams that answer: what they took arrives.
// Each piece of a packet takes a channel of its own, so a piece whose
// carriers all fall in doubt is still rebuilt at the peer while no more
// channels are in doubt than Redundancy (the parity slices sent beside a
// data slice) makes up for; whole copies name all their carriers. A piece
// never sent (no carrier) counts as missing.
bool MayBeMissing(uint32_t Carriers, uint32_t Redundancy, uint32_t Doubt);

} // namespace corvalin
