/*
 * Encodes and decodes the base-128 numbers of acknowledgement maps, low seven bits first, and
 * takes a record's head apart before its map is walked.
 */
#include "bonding/ackrecord.h"

namespace corvalin
{

uint32_t PutBase128(uint8_t* P, uint32_t V)
{
  uint32_t N = 0;
  while (V >= 0x80)
  {
    // The high bit says another byte follows: 300 is written as AC 02.
    P[N++] = uint8_t((V & 0x7F) | 0x80);
    V >>= 7;
  }
  P[N++] = uint8_t(V);
  return N;
}

bool GetBase128(const uint8_t*& P, const uint8_t* End, uint32_t MaxBytes, uint32_t& V)
{
  uint64_t Value = 0;
  for (uint32_t I = 0; I < MaxBytes && P < End; ++I)
  {
    const uint8_t B = *P++;
    Value |= uint64_t(B & 0x7F) << (7 * I);
    if (!(B & 0x80))
    {
      V = uint32_t(Value);
      return true;
    }
  }
  return false;
}

bool ReadAckRecord(const uint8_t* Record, uint32_t Available, TAckRecordView& View)
{
  if (Available < AckRecordHeadBytes)
    return false;
  View.FlowID = GetLE32(Record);
  View.Base = GetLE32(Record + 4);
  View.EntryCount = GetLE32(Record + 8);
  View.MapLength = GetLE16(Record + 12);
  View.Map = Record + AckRecordHeadBytes;
  // The head check above keeps this subtraction from wrapping; View is already filled in even when
  // the result is false.
  return View.MapLength <= Available - AckRecordHeadBytes;
}

} // namespace corvalin
