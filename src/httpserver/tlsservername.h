// The host name a TLS client asks for (the server_name extension of its
// ClientHello), read before the handshake starts so that the connection
// thread can choose the virtual host and with it the certificate. The bytes
// read are always pushed back into the socket: the TLS engine then reads
// the same ClientHello from the start.
//
// Only a TLS 1.0 to 1.3 ClientHello in one first record yields a name (TLS
// 1.3 clients send the 1.2 version number in the hello). SSL 2 hellos, DTLS
// versions, hellos spread over several records, truncated fields and
// lengths that pass their container give none, and the caller falls back
// to the host of the local address or the default host.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

class TTCPSocket;

constexpr size_t TLSRecordHeaderSize = 5;
// The peek's buffer: the record header and the largest record length field.
constexpr size_t TLSPeekBufferSize = 65536;
constexpr int32_t TLSPeekTimeoutMs = 5000;

enum TTLSPeekStatus
{
  tpName,    // a host name was found
  tpNoName,  // a complete answer: there is no usable name
  tpNeedMore // Needed bytes from the start of the connection are needed
};

struct TTLSPeekResult
{
  TTLSPeekStatus Status = tpNoName;
  // With tpNeedMore: how many bytes from the connection's start the answer
  // needs (the record header, then the whole first record).
  size_t Needed = 0;
  std::string ServerName;
};

// Looks at the first Length bytes a client sent. Reads nothing outside them.
TTLSPeekResult ParseTLSServerName(const uint8_t* Data, size_t Length);

// Walks a ClientHello's extensions block (its 2-byte total length first) and
// takes the first host_name entry of a server_name extension. False when
// the block or the server name list does not fit; true otherwise, with or
// without a name. A name is kept only when it is 1 to 255 printable ASCII
// characters without spaces (a host name, maybe with a port).
bool ParseClientHelloExtensions(const uint8_t* Block, size_t Length, std::string& ServerName);

// Reads the client's first record raw from Socket (pushed-back bytes first),
// waiting at most TimeoutMs on Clock in all, and pushes every byte read back
// in front of what the socket held. True with a non-empty ServerName.
bool PeekTLSServerName(TTCPSocket& Socket, std::string& ServerName,
                       const TClockSource& Clock = TClockSource::Real(),
                       int32_t TimeoutMs = TLSPeekTimeoutMs);

} // namespace corvalin
