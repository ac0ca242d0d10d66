/*
 * Seals and opens data-mode records for the client and server engines. The first record, or an
 * earlier call to PrepareRecordProtection, builds the protection from the session; it is then
 * reused until a completed handshake drops it. Both encrypt methods meet in Encrypt, and each
 * direction draws its numbers from the engine's own counters. A refused incoming record leads to a
 * fatal alert and the close of the session.
 */
#include "tunnels/corvalinsoftengines.h"

#include "foundation/log.h"
#include "foundation/sbbsslsocket.h"

#include <exception>

namespace corvalin
{

namespace
{
constexpr uint8_t CAlertFatal = 2;
constexpr uint8_t CAlertBadRecordMAC = 20;
constexpr uint8_t CAlertDecodeError = 50;
} // namespace

template <class TEngine>
bool TCorvalinSoftEngine<TEngine>::PrepareRecordProtection()
{
  if (FProtection)
    return true;
  std::string Why;
  // On failure FProtection stays null, so the next record tries again and logs again.
  FProtection = TRecordProtection::FromEngine(*this, Why);
  if (!FProtection)
  {
    std::string Prefix = this->Owner() ? this->Owner()->LogPrefix() : std::string();
    Log(lsError, Prefix + "Data mode refused: " + Why);
    return false;
  }
  return true;
}

template <class TEngine>
bool TCorvalinSoftEngine<TEngine>::EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                                                   int32_t& RecordLength)
{
  return Encrypt(const_cast<uint8_t*>(Plaintext), Length, false, Record, RecordLength);
}

template <class TEngine>
bool TCorvalinSoftEngine<TEngine>::EncryptQueueToBuffer(uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                                                        int32_t& RecordLength)
{
  // True promises that the caller owns at least SealRoom writable bytes directly before Plaintext;
  // a buffer without them must take EncryptToBuffer.
  return Encrypt(Plaintext, Length, true, Record, RecordLength);
}

template <class TEngine>
bool TCorvalinSoftEngine<TEngine>::Encrypt(uint8_t* Plaintext, int32_t Length, bool RoomBefore,
                                           uint8_t* Record, int32_t& RecordLength)
{
  static_assert(TCorvalinRecordHooks::QueueRoomBefore >= TRecordProtection::SealRoom);
  RecordLength = 0;
  try
  {
    if (!PrepareRecordProtection())
      return false;
    // Taken only once the protection stands, so a refused preparation uses up no number. Each
    // record needs its own, in sending order, since the peer counts along.
    const uint64_t Sequence = this->TakeWriteSequenceNumber();
    // The plain road only reads the plaintext.
    RecordLength =
        RoomBefore ? FProtection->SealWithRoom(RecordTypeApplicationData, Plaintext, Length, Record, Sequence)
                   : FProtection->Seal(RecordTypeApplicationData, Plaintext, Length, Record, Sequence);
    if (RecordLength == 0)
      Log(lsCritical, "TLS11EncryptToBuffer5 the record could not be encrypted");
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, std::string("TLS11EncryptToBuffer6 ") + E.what());
    RecordLength = 0;
  }
  return RecordLength > 0;
}

template <class TEngine>
void TCorvalinSoftEngine<TEngine>::DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                                                  int32_t& PlaintextLength)
{
  Plaintext = Payload;
  PlaintextLength = 0;
  if (!PrepareRecordProtection())
    return;
  // A TLS record does not carry its sequence number, so this count must advance once for each
  // record received, in order; one skipped or counted twice makes the following records fail to
  // verify.
  TRecordRefusal Refusal =
      FProtection->Open(Payload, Length, this->TakeReadSequenceNumber(), Plaintext, PlaintextLength);
  if (Refusal == rrNone)
    return;
  std::string Prefix = this->Owner() ? this->Owner()->LogPrefix() : std::string();
  Log(lsError, Prefix + "Channel record refused (" + std::to_string(Length) +
                   " bytes): " + RecordRefusalText(Refusal));
  SendFatalAlert(Refusal == rrBadLength ? CAlertDecodeError : CAlertBadRecordMAC);
  // Open was given both outputs, so they are set back and the caller sees no bytes of a refused
  // record.
  Plaintext = Payload;
  PlaintextLength = 0;
}

template <class TEngine>
void TCorvalinSoftEngine<TEngine>::SendFatalAlert(uint8_t Description)
{
  // The alert goes under the data-mode protection: the session's own record
  // layer is behind by every data-mode record.
  uint8_t Alert[2] = {CAlertFatal, Description};
  uint8_t Record[128];
  // Needs FProtection, which DecryptInPlace has prepared before it gets here. Should the sealed
  // two-byte alert not fit the 128 bytes, Length is 0 and the session closes without an alert.
  int32_t Length =
      FProtection->RecordLength(sizeof Alert) <= static_cast<int32_t>(sizeof Record)
          ? FProtection->Seal(RecordTypeAlert, Alert, sizeof Alert, Record, this->TakeWriteSequenceNumber())
          : 0;
  if (Length > 0 && this->Owner())
    this->Owner()->RawSend(Record, Length);
  this->Close(true);
}

// The header declares these two instantiations extern and the method bodies are here, so another
// engine type needs a line in both places.
template class TCorvalinSoftEngine<TCorvalinElSecureClient>;
template class TCorvalinSoftEngine<TCorvalinElSecureServer>;

} // namespace corvalin
