/*
 * Computes two parity blocks over equal-sized data blocks and rebuilds two chosen blocks from the
 * rest. Encoding works on whole words without tables; the tables serve only the byte-wise solving
 * in Recover. When Q is needed to restore data, Recover zeroes the missing blocks, encodes again
 * and solves from the difference to the saved parity. The caller's P and Q blocks therefore hold
 * intermediate values until it returns.
 */
#include "bonding/rscoder.h"

#include <cstring>

namespace corvalin
{

namespace
{

TGaloisTables BuildTables()
{
  TGaloisTables T{};
  for (int A = 0; A < 256; ++A)
    for (int B = 0; B < 256; ++B)
      T.Multiply[A][B] = GaloisMultiply(uint8_t(A), uint8_t(B));
  for (int A = 0; A < 256; ++A)
  {
    // A nonzero A satisfies A^255 = 1, so A^254 is its inverse.
    T.Inverse[A] = GaloisPower(uint8_t(A), 254);
    T.Power[A] = GaloisPower(2, uint32_t(A));
  }
  // Needs both tables above filled. Addition is XOR, so 2^I + 1 is Power[I] ^ 1. For I = 0 and 255
  // that is 0 and the entry becomes 0; Recover only asks for Hi - Lo, which is 1 to 15.
  for (int I = 0; I < 256; ++I)
    T.Pair[I] = T.Inverse[T.Power[I] ^ 1];
  return T;
}

template <typename TWord>
inline TWord Load(const uint8_t* P)
{
  TWord V;
  // memcpy allows a block to start at any alignment.
  std::memcpy(&V, P, sizeof V);
  return V;
}

template <typename TWord>
inline void Store(uint8_t* P, TWord V)
{
  std::memcpy(P, &V, sizeof V);
}

// Doubles every byte of the word independently in GF(2^8).
template <typename TWord>
inline TWord Double(TWord V)
{
  constexpr TWord Low = TWord(0x0101010101010101ULL);
  // Takes the top bit of each byte; the product with 0x1D then reduces just the bytes that
  // overflow. The mask 0x7F keeps a shifted bit out of the neighbouring byte: 0x80 becomes 0x1D.
  const TWord High = (V >> 7) & Low;
  return TWord(((V & TWord(Low * 0x7F)) << 1) ^ TWord(High * 0x1D));
}

// Words of TWord from Pos while they fit; returns where it stopped.
template <typename TWord>
int32_t EncodeWords(uint8_t* const* Blocks, int32_t N, int32_t Pos, int32_t Size)
{
  uint8_t* const P = Blocks[N];
  uint8_t* const Q = Blocks[N + 1];
  for (; Pos + int32_t(sizeof(TWord)) <= Size; Pos += int32_t(sizeof(TWord)))
  {
    // Starting at the highest block and doubling before each lower one multiplies block K by 2^K:
    // three blocks give Q = ((D2 * 2) ^ D1) * 2 ^ D0.
    TWord PW = Load<TWord>(Blocks[N - 1] + Pos);
    TWord QW = PW;
    for (int32_t K = N - 2; K >= 0; --K)
    {
      const TWord D = Load<TWord>(Blocks[K] + Pos);
      PW ^= D;
      QW = Double(QW) ^ D;
    }
    Store(P + Pos, PW);
    Store(Q + Pos, QW);
  }
  return Pos;
}

template <typename TWord>
int32_t XorWords(uint8_t* Out, const uint8_t* In, int32_t Pos, int32_t Size)
{
  for (; Pos + int32_t(sizeof(TWord)) <= Size; Pos += int32_t(sizeof(TWord)))
    Store(Out + Pos, TWord(Load<TWord>(Out + Pos) ^ Load<TWord>(In + Pos)));
  return Pos;
}

} // namespace

uint8_t GaloisMultiply(uint8_t A, uint8_t B)
{
  uint8_t Product = 0;
  uint32_t X = A;
  for (uint32_t Bits = B; Bits != 0; Bits >>= 1)
  {
    if (Bits & 1)
      Product ^= uint8_t(X);
    X <<= 1;
    // Brings X back to eight bits: 0x80 * 2 shifts to 0x100 and reduces to 0x1D.
    if (X & 0x100)
      X ^= 0x11D;
  }
  return Product;
}

uint8_t GaloisPower(uint8_t A, uint32_t K)
{
  K %= 255;
  uint8_t Result = 1;
  uint8_t Square = A;
  for (; K != 0; K >>= 1)
  {
    if (K & 1)
      Result = GaloisMultiply(Result, Square);
    Square = GaloisMultiply(Square, Square);
  }
  // 0^254 stays 0: the inverse table's entry for 0.
  return A == 0 ? 0 : Result;
}

const TGaloisTables& GaloisTables()
{
  static const TGaloisTables Tables = BuildTables();
  return Tables;
}

TRSCoder::TRSCoder()
{
  for (auto& B : FBlocks)
    B = nullptr;
}

void TRSCoder::SetBlock(int32_t Index, uint8_t* Block)
{
  if (Index >= 0 && Index < MaxBlocks)
    FBlocks[Index] = Block;
}

bool TRSCoder::Usable() const
{
  if (FBlockCount < 3 || FBlockCount > MaxBlocks)
    return false;
  // Encode ends with 4-byte words, so a size of 10 would leave two bytes without parity. The upper
  // limit also keeps Recover's stack buffers large enough.
  if (FBlockSize <= 0 || FBlockSize > MaxBlockSize || FBlockSize % 4 != 0)
    return false;
  for (int32_t I = 0; I < FBlockCount; ++I)
    if (FBlocks[I] == nullptr)
      return false;
  return true;
}

bool TRSCoder::ComputePQ()
{
  if (!Usable())
    return false;
  Encode();
  return true;
}

void TRSCoder::Encode()
{
  // Eight bytes at a time, then the last 4-byte word; the result is the same
  // as the word-by-word Horner scheme.
  const int32_t N = FBlockCount - 2;
  const int32_t Pos = EncodeWords<uint64_t>(FBlocks, N, 0, FBlockSize);
  EncodeWords<uint32_t>(FBlocks, N, Pos, FBlockSize);
}

void TRSCoder::RebuildFromP(int32_t Target)
{
  const int32_t N = FBlockCount - 2;
  uint8_t* const Out = FBlocks[Target];
  std::memcpy(Out, FBlocks[N], size_t(FBlockSize));
  for (int32_t K = 0; K < N; ++K)
    if (K != Target)
      XorWords<uint32_t>(Out, FBlocks[K], XorWords<uint64_t>(Out, FBlocks[K], 0, FBlockSize), FBlockSize);
}

bool TRSCoder::Recover(int32_t X, int32_t Y)
{
  if (!Usable() || X == Y || X < 0 || Y < 0 || X >= FBlockCount || Y >= FBlockCount)
    return false;
  const int32_t N = FBlockCount - 2;
  const int32_t Lo = X < Y ? X : Y;
  const int32_t Hi = X < Y ? Y : X;
  const size_t Size = size_t(FBlockSize);
  const TGaloisTables& T = GaloisTables();
  uint8_t* const P = FBlocks[N];
  uint8_t* const Q = FBlocks[N + 1];

  if (Lo == N) // P and Q
  {
    Encode();
    return true;
  }
  // P is intact here, so XOR alone restores the data; Encode then needs that data to produce Q.
  if (Hi == N + 1) // a data block and Q
  {
    RebuildFromP(Lo);
    Encode();
    return true;
  }
  if (Hi == N) // a data block and P: the data block comes from Q
  {
    uint8_t SavedQ[MaxBlockSize];
    std::memcpy(SavedQ, Q, Size);
    // With the block zeroed, the new Q lacks only the term 2^Lo * D. Q ^ SavedQ is that term, and
    // the inverse of 2^Lo turns it into D. The new P lacks D as well, so D is XORed in.
    std::memset(FBlocks[Lo], 0, Size);
    Encode();
    uint8_t Row[256];
    std::memcpy(Row, T.Multiply[T.Inverse[T.Power[Lo]]], sizeof Row);
    uint8_t* const D = FBlocks[Lo];
    for (size_t I = 0; I < Size; ++I)
    {
      D[I] = Row[Q[I] ^ SavedQ[I]];
      P[I] ^= D[I];
    }
    std::memcpy(Q, SavedQ, Size);
    return true;
  }
  // Two data blocks.
  uint8_t SavedP[MaxBlockSize];
  uint8_t SavedQ[MaxBlockSize];
  std::memcpy(SavedP, P, Size);
  std::memcpy(SavedQ, Q, Size);
  std::memset(FBlocks[Lo], 0, Size);
  std::memset(FBlocks[Hi], 0, Size);
  Encode();
  uint8_t RowA[256];
  uint8_t RowB[256];
  std::memcpy(RowA, T.Multiply[T.Pair[Hi - Lo]], sizeof RowA);
  std::memcpy(RowB, T.Multiply[T.Inverse[T.Power[Lo] ^ T.Power[Hi]]], sizeof RowB);
  uint8_t* const DLo = FBlocks[Lo];
  uint8_t* const DHi = FBlocks[Hi];
  for (size_t I = 0; I < Size; ++I)
  {
    // PX is DLo ^ DHi, and the Q difference is 2^Lo * DLo ^ 2^Hi * DHi; eliminating DLo gives DHi.
    // For Lo = 0, Hi = 1 and data 5 and 3, the differences are 6 and 3, both rows divide by 3, and
    // (6 ^ 3) / 3 = 3, then 6 ^ 3 = 5.
    const uint8_t PX = SavedP[I] ^ P[I];
    DHi[I] = RowA[PX] ^ RowB[SavedQ[I] ^ Q[I]];
    DLo[I] = PX ^ DHi[I];
  }
  // Encode left the parity of the zeroed data here, so the saved parity goes back.
  std::memcpy(P, SavedP, Size);
  std::memcpy(Q, SavedQ, Size);
  return true;
}

} // namespace corvalin
