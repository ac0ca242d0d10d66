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

// What both engines add: the owning socket and the record hooks, so that a
// channel socket reaches the hooks of its engine whichever side it is.
class TCorvalinRecordHooks
{
public:
  virtual ~TCorvalinRecordHooks() = default;

  TSBBSSLSocket* Owner() const { return FOwner; }

  // Protects Length bytes of Plaintext as one complete record (header
  // included) at Record; RecordLength is its total length. False on failure.
  virtual bool EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                               int32_t& RecordLength) = 0;
  // The same for a plaintext with QueueRoomBefore writable bytes in front of
  // it (a channel socket's queue), which a one-pass cipher can use.
  static constexpr int32_t QueueRoomBefore = 16;
  virtual bool EncryptQueueToBuffer(uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                                    int32_t& RecordLength)
  {
    return EncryptToBuffer(Plaintext, Length, Record, RecordLength);
  }
  // Unprotects the Length bytes of a record's Payload in place; Plaintext
  // and PlaintextLength give the result, PlaintextLength 0 when the record
  // does not verify.
  virtual void DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                              int32_t& PlaintextLength) = 0;

protected:
  explicit TCorvalinRecordHooks(TSBBSSLSocket* Owner) : FOwner(Owner) {}

private:
  TSBBSSLSocket* FOwner;
};

class TCorvalinElSecureClient : public TElSecureClient, public TCorvalinRecordHooks
{
public:
  explicit TCorvalinElSecureClient(TSBBSSLSocket* Owner) : TCorvalinRecordHooks(Owner)
  {
    SetEncryptThenMAC(false);
  }
};

class TCorvalinElSecureServer : public TElSecureServer, public TCorvalinRecordHooks
{
public:
  explicit TCorvalinElSecureServer(TSBBSSLSocket* Owner) : TCorvalinRecordHooks(Owner)
  {
    SetEncryptThenMAC(false);
  }
};

} // namespace corvalin
