// The TLS engines of the channel sockets: they run the handshake like the
// plain engines and, once the channel is in data mode, protect its records
// themselves with the session's keys, carrying on the session's sequence
// numbers (see recordprotection.h).
#pragma once

#include "foundation/corvalinsecureengines.h"
#include "tunnels/recordprotection.h"

#include <memory>

namespace corvalin
{

// The record hooks on top of either engine side.
template <class TEngine>
class TCorvalinSoftEngine : public TEngine
{
public:
  explicit TCorvalinSoftEngine(TSBBSSLSocket* Owner) : TEngine(Owner) {}

  // False (logged) when the open session cannot protect data-mode records.
  bool PrepareRecordProtection();
  bool HasRecordProtection() const { return FProtection != nullptr; }
  const TRecordProtection* Protection() const { return FProtection.get(); }

  bool EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                       int32_t& RecordLength) override;
  bool EncryptQueueToBuffer(uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                            int32_t& RecordLength) override;
  // A record that does not verify sends a fatal alert, ends the session and
  // leaves PlaintextLength 0; the caller ends the channel.
  void DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                      int32_t& PlaintextLength) override;

protected:
  // A new session brings new keys: the protection is made afresh for it.
  void HandshakeCompleted() override
  {
    TEngine::HandshakeCompleted();
    FProtection.reset();
  }

private:
  void SendFatalAlert(uint8_t Description);
  bool Encrypt(uint8_t* Plaintext, int32_t Length, bool RoomBefore, uint8_t* Record, int32_t& RecordLength);

  std::unique_ptr<TRecordProtection> FProtection;
};

using TCorvalinSoftElSecureClient = TCorvalinSoftEngine<TCorvalinElSecureClient>;
using TCorvalinSoftElSecureServer = TCorvalinSoftEngine<TCorvalinElSecureServer>;

extern template class TCorvalinSoftEngine<TCorvalinElSecureClient>;
extern template class TCorvalinSoftEngine<TCorvalinElSecureServer>;

} // namespace corvalin
