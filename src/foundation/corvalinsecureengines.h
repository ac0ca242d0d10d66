// The system's own TLS engines: a client and a server engine that know the
// socket they work for and leave two record hooks to the engines of the
// channel sockets, which protect the records of their data mode themselves
// with the session's keys and sequence numbers (ExportKeyBlock and the
// sequence counters of the engine). Those records are MAC-then-encrypt, so
// these engines keep the whole session that way: they do not negotiate
// encrypt-then-MAC.
#pragma once

#include "foundation/sslclient.h"
#include "foundation/sslserver.h"

#include <cstdint>

namespace corvalin
{

class TSBBSSLSocket;

class TCorvalinElSecureClient : public TElSecureClient
{
public:
  explicit TCorvalinElSecureClient(TSBBSSLSocket* Owner) : FOwner(Owner) { SetEncryptThenMAC(false); }

  TSBBSSLSocket* Owner() const { return FOwner; }

  // Protects Length bytes of Plaintext as one complete record (header
  // included) at Record; RecordLength is its total length. False on failure.
  virtual bool EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                               int32_t& RecordLength) = 0;
  // Unprotects the Length bytes of a record's Payload in place; Plaintext
  // and PlaintextLength give the result, PlaintextLength 0 when the record
  // does not verify.
  virtual void DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                              int32_t& PlaintextLength) = 0;

private:
  TSBBSSLSocket* FOwner;
};

class TCorvalinElSecureServer : public TElSecureServer
{
public:
  explicit TCorvalinElSecureServer(TSBBSSLSocket* Owner) : FOwner(Owner) { SetEncryptThenMAC(false); }

  TSBBSSLSocket* Owner() const { return FOwner; }

  // As the client engine's hooks.
  virtual bool EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                               int32_t& RecordLength) = 0;
  virtual void DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                              int32_t& PlaintextLength) = 0;

private:
  TSBBSSLSocket* FOwner;
};

} // namespace corvalin
