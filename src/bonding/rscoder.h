// P/Q parity over GF(2^8) (polynomial 0x11D, generator 2), the RAID-6 pair:
// P is the XOR of the data blocks, Q the sum of 2^i * D_i. The slicer
// computes both for an outgoing packet; the reorder heap rebuilds up to two
// lost slices of an incoming one. Both peers must agree bit for bit.
//
// The coder never owns memory: the caller points it at its blocks (data
// first, then P at index n and Q at index n + 1), sets the count and the
// size, and calls ComputePQ or Recover.
#pragma once

#include <cstdint>

namespace corvalin
{

// Field tables, built once on first use and read-only afterwards.
struct TGaloisTables
{
  uint8_t Multiply[256][256]; // [a][b] = a * b
  uint8_t Inverse[256];       // [a] = a^254, [0] = 0
  uint8_t Power[256];         // [i] = 2^i
  uint8_t Pair[256];          // [i] = 1 / (2^i + 1)
};

const TGaloisTables& GaloisTables();

// Shift-and-add product in GF(2^8) with the polynomial 0x11D.
uint8_t GaloisMultiply(uint8_t A, uint8_t B);
// A^K by square-and-multiply, K taken modulo 255.
uint8_t GaloisPower(uint8_t A, uint32_t K);

class TRSCoder
{
public:
  // The wire carries at most 14 data slices with P and Q (slice indexes
  // 0..15); the coder itself rebuilds up to 16 data blocks.
  static constexpr int32_t MaxDataBlocks = 16;
  static constexpr int32_t MaxBlocks = MaxDataBlocks + 2;
  static constexpr int32_t MaxBlockSize = 16384;

  TRSCoder();

  // Indexes outside 0 .. MaxBlocks - 1 are ignored.
  void SetBlock(int32_t Index, uint8_t* Block);
  // Data blocks + 2.
  void SetBlockCount(int32_t Count) { FBlockCount = Count; }
  // Bytes per block: a multiple of 4, at most MaxBlockSize.
  void SetBlockSize(int32_t Size) { FBlockSize = Size; }
  int32_t BlockCount() const { return FBlockCount; }
  int32_t BlockSize() const { return FBlockSize; }

  // Writes P into block n and Q into block n + 1 from data blocks 0 .. n - 1.
  // False (nothing written) when the count, size or a pointer is not usable.
  bool ComputePQ();
  // Rebuilds the two distinct blocks X and Y (any order, data or parity)
  // from the others. False (nothing written) for unusable arguments.
  bool Recover(int32_t X, int32_t Y);

private:
  bool Usable() const;
  void Encode();
  // Block Target := XOR of P and every data block except Target.
  void RebuildFromP(int32_t Target);

  uint8_t* FBlocks[MaxBlocks];
  int32_t FBlockCount = 0;
  int32_t FBlockSize = 0;
};

} // namespace corvalin
