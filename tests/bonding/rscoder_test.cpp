/*
 * Checks the Galois field tables, then the P and Q parity built on them, then the rebuilding of
 * lost blocks. The coder works in place on the blocks registered with it, so a test computes
 * parity, copies all blocks, overwrites some and expects Recover to restore the copy exactly.
 * Block indices run over the data blocks first, then P, then Q, and the block count includes both
 * parity blocks.
 */
#include "bonding/rscoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin
{
namespace
{

// n data blocks of Size bytes plus P and Q, filled from a fixed generator.
struct TBlockSet
{
  TBlockSet(int32_t N, int32_t Size)
  {
    // The xorshift steps below would stay at zero forever from a zero state; the large constant
    // keeps the seed nonzero for the small N and Size used here.
    uint32_t State = 0x9E3779B9u ^ uint32_t(N * 977 + Size);
    for (int32_t I = 0; I < N + 2; ++I)
    {
      Blocks.emplace_back(size_t(Size));
      if (I < N)
        for (auto& B : Blocks.back())
        {
          State ^= State << 13;
          State ^= State >> 17;
          State ^= State << 5;
          B = uint8_t(State);
        }
    }
    Coder.SetBlockCount(N + 2);
    Coder.SetBlockSize(Size);
    // The coder gets raw pointers into Blocks, so the vectors must keep their storage while it is
    // in use.
    for (int32_t I = 0; I < N + 2; ++I)
      Coder.SetBlock(I, Blocks[I].data());
  }
  std::vector<std::vector<uint8_t>> Blocks;
  TRSCoder Coder;
};

TEST(GaloisTablesTest, FieldFacts)
{
  const TGaloisTables& T = GaloisTables();
  EXPECT_EQ(T.Power[8], 0x1D); // x^8 = x^4 + x^3 + x^2 + 1
  EXPECT_EQ(T.Inverse[0], 0);
  for (int A = 1; A < 256; ++A)
    EXPECT_EQ(T.Multiply[A][T.Inverse[A]], 1) << A;
  for (int I = 1; I < 16; ++I)
    EXPECT_EQ(T.Multiply[T.Pair[I]][T.Power[I] ^ 1], 1) << I;
  // The generator 2 has order 255.
  EXPECT_EQ(GaloisPower(2, 255), 1);
  for (uint32_t K = 1; K < 255; ++K)
    EXPECT_NE(T.Power[K], 1) << K;
}

TEST(RSCoderTest, WorkedExampleOfTwoBlocks)
{
  uint8_t D0[4] = {0x01, 0x02, 0x03, 0x04};
  uint8_t D1[4] = {0x10, 0x20, 0x30, 0x40};
  uint8_t P[4], Q[4];
  TRSCoder Coder;
  Coder.SetBlock(0, D0);
  Coder.SetBlock(1, D1);
  Coder.SetBlock(2, P);
  Coder.SetBlock(3, Q);
  Coder.SetBlockCount(4);
  Coder.SetBlockSize(4);
  ASSERT_TRUE(Coder.ComputePQ());
  // First byte: P = 0x01 ^ 0x10 = 0x11, and Q = 0x01 ^ 2 * 0x10 = 0x21.
  EXPECT_EQ(std::vector<uint8_t>(P, P + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(std::vector<uint8_t>(Q, Q + 4), (std::vector<uint8_t>{0x21, 0x42, 0x63, 0x84}));
}

TEST(RSCoderTest, OneDataBlockGivesPAndQEqualToIt)
{
  // The weight of block 0 is 2^0 = 1, so Q has nothing to scale.
  TBlockSet S(1, 12);
  ASSERT_TRUE(S.Coder.ComputePQ());
  EXPECT_EQ(S.Blocks[1], S.Blocks[0]);
  EXPECT_EQ(S.Blocks[2], S.Blocks[0]);
}

TEST(RSCoderTest, QIsTheWeightedSumOfTheDataBlocks)
{
  TBlockSet S(14, 1400);
  ASSERT_TRUE(S.Coder.ComputePQ());
  const TGaloisTables& T = GaloisTables();
  for (size_t B = 0; B < 1400; ++B)
  {
    uint8_t P = 0, Q = 0;
    for (int32_t K = 0; K < 14; ++K)
    {
      P ^= S.Blocks[K][B];
      Q ^= T.Multiply[T.Power[K]][S.Blocks[K][B]];
    }
    ASSERT_EQ(S.Blocks[14][B], P) << B;
    ASSERT_EQ(S.Blocks[15][B], Q) << B;
  }
}

// Every single and every pair of lost blocks of 1 .. 16 data blocks comes
// back byte for byte; a lost block is overwritten first so nothing survives
// by accident. Sizes with and without a trailing 4-byte word.
TEST(RSCoderTest, EverySingleAndPairLossIsRebuiltExactly)
{
  for (int32_t Size : {12, 1400})
    for (int32_t N = 1; N <= TRSCoder::MaxDataBlocks; ++N)
    {
      TBlockSet S(N, Size);
      ASSERT_TRUE(S.Coder.ComputePQ());
      // Copied after ComputePQ, so rebuilt parity is compared as well as data.
      const auto Original = S.Blocks;
      auto Check = [&](int32_t X, int32_t Y)
      {
        std::memset(S.Blocks[X].data(), 0xA5, size_t(Size));
        std::memset(S.Blocks[Y].data(), 0x5A, size_t(Size));
        // The higher index goes first here and second in the call with N + 1 below, so both
        // argument orders are covered.
        ASSERT_TRUE(S.Coder.Recover(Y, X));
        ASSERT_EQ(S.Blocks, Original) << "n=" << N << " size=" << Size << " lost " << X << "," << Y;
      };
      for (int32_t X = 0; X < N + 2; ++X)
        for (int32_t Y = X + 1; Y < N + 2; ++Y)
          Check(X, Y);
      // A single lost data block, rebuilt together with a parity block that
      // is then recomputed: once from P (with Q), once from Q alone.
      for (int32_t X = 0; X < N; ++X)
      {
        std::memset(S.Blocks[X].data(), 0xC3, size_t(Size));
        // Q is named as lost but left intact; a single loss still needs two different indices.
        ASSERT_TRUE(S.Coder.Recover(X, N + 1));
        ASSERT_EQ(S.Blocks, Original) << "n=" << N << " lost " << X << " from P";
        std::memset(S.Blocks[X].data(), 0xC3, size_t(Size));
        // With P overwritten too, only Q can supply block X.
        std::memset(S.Blocks[N].data(), 0x3C, size_t(Size));
        ASSERT_TRUE(S.Coder.Recover(N, X));
        ASSERT_EQ(S.Blocks, Original) << "n=" << N << " lost " << X << " from Q";
      }
    }
}

TEST(RSCoderTest, RefusesUnusableArgumentsWithoutWriting)
{
  TBlockSet S(3, 16);
  ASSERT_TRUE(S.Coder.ComputePQ());
  const auto Original = S.Blocks;
  EXPECT_FALSE(S.Coder.Recover(1, 1));
  EXPECT_FALSE(S.Coder.Recover(-1, 2));
  EXPECT_FALSE(S.Coder.Recover(0, 5));
  // Each case breaks one limit: 2 blocks leave no data block, 6 is not a multiple of 4, and
  // MaxBlockSize + 4 is one, so only the upper bound can refuse it.
  struct TCase
  {
    int32_t Count, Size;
  } Cases[] = {{2, 16}, {TRSCoder::MaxBlocks + 1, 16}, {5, 0}, {5, 6}, {5, TRSCoder::MaxBlockSize + 4}};
  for (const auto& C : Cases)
  {
    S.Coder.SetBlockCount(C.Count);
    S.Coder.SetBlockSize(C.Size);
    EXPECT_FALSE(S.Coder.ComputePQ()) << C.Count << " " << C.Size;
    EXPECT_FALSE(S.Coder.Recover(0, 1)) << C.Count << " " << C.Size;
  }
  // Valid sizes again, so the null block alone causes the refusal.
  S.Coder.SetBlockCount(5);
  S.Coder.SetBlockSize(16);
  S.Coder.SetBlock(2, nullptr);
  EXPECT_FALSE(S.Coder.ComputePQ());
  EXPECT_EQ(S.Blocks, Original);
}

} // namespace
} // namespace corvalin
