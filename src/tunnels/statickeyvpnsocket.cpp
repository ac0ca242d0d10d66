/*
 * Lets a channel socket protect its records with a key block from the caller, so no handshake is
 * needed. The socket's constructor builds the record protection, wraps it in THooks and installs
 * the hooks, after which the socket's sending and receiving go through them. The hooks also hold
 * the sequence numbers of both directions.
 */
#include "tunnels/statickeyvpnsocket.h"

namespace corvalin
{

class TStaticKeyVPNSocket::THooks : public TCorvalinRecordHooks
{
public:
  THooks(TSBBSSLSocket* Owner, std::unique_ptr<TRecordProtection> Protection)
      : TCorvalinRecordHooks(Owner), FProtection(std::move(Protection))
  {
  }

  bool EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                       int32_t& RecordLength) override
  {
    // The number goes up with each record, and the queue variant below draws on the same counter.
    // Both ends count for themselves, so a second counter would break the peer's MAC check.
    RecordLength = FProtection ? FProtection->Seal(RecordTypeApplicationData, Plaintext, Length, Record,
                                                   FWriteSequence++)
                               : 0;
    return RecordLength > 0;
  }

  bool EncryptQueueToBuffer(uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                            int32_t& RecordLength) override
  {
    RecordLength = FProtection ? FProtection->SealWithRoom(RecordTypeApplicationData, Plaintext, Length,
                                                           Record, FWriteSequence++)
                               : 0;
    return RecordLength > 0;
  }

  void DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                      int32_t& PlaintextLength) override
  {
    Plaintext = Payload;
    PlaintextLength = 0;
    // A record that fails to open is reported as length 0. FReadSequence has moved on by then.
    if (FProtection &&
        FProtection->Open(Payload, Length, FReadSequence++, Plaintext, PlaintextLength) != rrNone)
      PlaintextLength = 0;
  }

private:
  std::unique_ptr<TRecordProtection> FProtection;
  uint64_t FWriteSequence = 0;
  uint64_t FReadSequence = 0;
};

// KeyBlock must hold 2 * 20 + 2 * 32 = 104 bytes. The two ends pass the same block and opposite
// values of Server.
TStaticKeyVPNSocket::TStaticKeyVPNSocket(int Descriptor, const uint8_t* KeyBlock, bool Server)
    : TSBBSSLVPNSocket(Descriptor, 65536),
      FStaticHooks(std::make_unique<THooks>(
          this, TRecordProtection::FromKeyBlock("AES-256-CBC", "SHA1", KeyBlock, Server, 3, 2)))
{
  SetRecordHooks(FStaticHooks.get());
}

// Defaulted here because THooks is incomplete in the header and unique_ptr needs the full type to
// delete it.
TStaticKeyVPNSocket::~TStaticKeyVPNSocket() = default;

} // namespace corvalin
