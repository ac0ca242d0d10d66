#include "tunnels/recordivgenerator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

namespace corvalin
{

namespace
{

using TBlock = std::array<uint8_t, 16>;

// A seed that differs with every draw, so that each seeding is seen.
int GSeedDraws = 0;
bool CountingSeed(uint8_t* Buffer, size_t Length)
{
  ++GSeedDraws;
  for (size_t I = 0; I < Length; ++I)
    Buffer[I] = static_cast<uint8_t>(I * 31 + GSeedDraws);
  return true;
}

bool FixedSeed(uint8_t* Buffer, size_t Length)
{
  for (size_t I = 0; I < Length; ++I)
    Buffer[I] = static_cast<uint8_t>(I * 13 + 5);
  return true;
}

bool FailingSeed(uint8_t*, size_t)
{
  return false;
}

std::vector<TBlock> Draw(TRecordIVGenerator& Generator, int Count)
{
  std::vector<TBlock> Blocks(static_cast<size_t>(Count));
  for (auto& B : Blocks)
    EXPECT_TRUE(Generator.Next(B.data(), B.size()));
  return Blocks;
}

// Many refills' worth of blocks never repeat, one seed gives one stream and
// the stream is not the seed's bytes or zeros.
TEST(RecordIVGenerator, BlocksDoNotRepeatAndFollowTheSeed)
{
  TRecordIVGenerator A(FixedSeed);
  TRecordIVGenerator B(FixedSeed);
  const auto First = Draw(A, 1000);
  EXPECT_EQ(Draw(B, 1000), First);
  std::set<TBlock> Distinct(First.begin(), First.end());
  EXPECT_EQ(Distinct.size(), First.size());
  TBlock Zero{};
  TBlock Seed;
  FixedSeed(Seed.data(), Seed.size());
  EXPECT_EQ(Distinct.count(Zero), 0u);
  EXPECT_EQ(Distinct.count(Seed), 0u);

  GSeedDraws = 0;
  TRecordIVGenerator C(CountingSeed);
  EXPECT_NE(Draw(C, 1000), First);
  EXPECT_EQ(GSeedDraws, 1) << "seeded once, not per block";
}

// Blocks shorter than 16 bytes (an 8-byte cipher's) are taken from the same
// stream without gaps; longer ones are refused.
TEST(RecordIVGenerator, ShortBlocksAndRefusals)
{
  TRecordIVGenerator Whole(FixedSeed);
  TRecordIVGenerator Halves(FixedSeed);
  const auto Blocks = Draw(Whole, 40);
  for (const auto& Expected : Blocks)
  {
    uint8_t Got[16];
    ASSERT_TRUE(Halves.Next(Got, 8));
    ASSERT_TRUE(Halves.Next(Got + 8, 8));
    EXPECT_EQ(std::memcmp(Got, Expected.data(), 16), 0);
  }
  uint8_t Big[17];
  EXPECT_FALSE(Whole.Next(Big, sizeof Big));

  TRecordIVGenerator Broken(FailingSeed);
  uint8_t Block[16];
  EXPECT_FALSE(Broken.Next(Block, sizeof Block)) << "no block without a seed";
}

TEST(RecordIVGenerator, SeedsAgainAfterItsBlockBudget)
{
  GSeedDraws = 0;
  TRecordIVGenerator G(CountingSeed);
  uint8_t Block[16];
  for (uint64_t I = 0; I < TRecordIVGenerator::ReseedBlocks; ++I)
    ASSERT_TRUE(G.Next(Block, sizeof Block));
  EXPECT_EQ(GSeedDraws, 1);
  ASSERT_TRUE(G.Next(Block, sizeof Block));
  EXPECT_EQ(GSeedDraws, 2);
}

// A forked child that seals with its copy of the generator must not send
// the blocks its parent sends next: it seeds anew (the counting seed's
// second draw) before its first block.
TEST(RecordIVGenerator, AForkedChildDoesNotRepeatItsParentsBlocks)
{
  GSeedDraws = 0;
  TRecordIVGenerator G(CountingSeed);
  Draw(G, 3);
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0)
  {
    TBlock Block{};
    const bool Made = G.Next(Block.data(), Block.size());
    const ssize_t Written = Made ? write(Pipe[1], Block.data(), Block.size()) : 0;
    _exit(Written == static_cast<ssize_t>(Block.size()) ? 0 : 1);
  }
  close(Pipe[1]);
  TBlock FromChild{};
  size_t Got = 0;
  while (Got < FromChild.size())
  {
    const ssize_t N = read(Pipe[0], FromChild.data() + Got, FromChild.size() - Got);
    if (N <= 0)
      break;
    Got += static_cast<size_t>(N);
  }
  close(Pipe[0]);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  ASSERT_EQ(Got, FromChild.size());
  TBlock Parent{};
  ASSERT_TRUE(G.Next(Parent.data(), Parent.size()));
  EXPECT_NE(Parent, FromChild);
}

} // namespace

} // namespace corvalin
