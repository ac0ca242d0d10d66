/*
 * Tests ring buffers whose storage is mapped twice in a row, so that a window running past the end
 * shows the start of the buffer as contiguous bytes. Put fills a ring through GetWriteWindow and
 * AdvanceWrite, and the tests read it back through GetReadWindow or GetLine. The RingBufferMapping
 * tests replace the function that opens shared memory with RecordingShmOpen, which notes the names
 * and can fail or open another file, as the variables beside it say.
 */
#include "foundation/lineringbuffer.h"
#include "foundation/magicringbuffer.h"

#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Writes Text through write windows as a socket receive would.
void Put(TMagicRingBuffer& Ring, const std::string& Text)
{
  uint8_t* p;
  const uint32_t room = Ring.GetWriteWindow(p);
  // Stops the copy when the window is too small, which includes the null pointer that comes with a
  // window of 0. A fatal assertion leaves Put but not the calling test.
  ASSERT_GE(room, Text.size());
  std::memcpy(p, Text.data(), Text.size());
  Ring.AdvanceWrite(uint32_t(Text.size()));
}

// Shared memory names seen by the opener, and how it answers.
std::vector<std::string> OpenedNames;
std::vector<int> FailWith; // errno values for the next calls, then the real open
const char* ReplacementFile = nullptr;
int ReplacementFlags = 0;

// Queued errors come first, one used up per call, then the replacement file if one is set, then
// the real shm_open. With FailWith = {EEXIST} the first attempt fails and the second succeeds.
int RecordingShmOpen(const char* Name, int Flags, mode_t Mode)
{
  OpenedNames.emplace_back(Name);
  if (!FailWith.empty())
  {
    errno = FailWith.front();
    FailWith.erase(FailWith.begin());
    return -1;
  }
  if (ReplacementFile != nullptr)
    return ::open(ReplacementFile, ReplacementFlags);
  return ::shm_open(Name, Flags, Mode);
}

class RingBufferMapping : public ::testing::Test
{
protected:
  void SetUp() override
  {
    OpenedNames.clear();
    FailWith.clear();
    ReplacementFile = nullptr;
    // The former opener is kept for TearDown, so that rings in other tests do not go through the
    // recorder.
    FPrevious = SetMagicRingBufferShmOpen(&RecordingShmOpen);
  }
  void TearDown() override { SetMagicRingBufferShmOpen(FPrevious); }

  TShmOpenFunction FPrevious = nullptr;
};

TEST(MagicRingBuffer, SizeIsAPowerOfTwoOfAtLeastOnePage)
{
  const uint32_t page = uint32_t(::sysconf(_SC_PAGESIZE));
  struct TCase
  {
    // Sizes round up to a power of two: 300000 becomes 2^19 = 524288, and 1 rises to a whole page.
    // The mask Size - 1 works for wrapping an index only because of that.
    uint32_t Asked, Size;
  } cases[] = {{524288, 524288}, {300000, 524288}, {1, page}, {page + 1, page * 2}};
  for (const TCase& c : cases)
  {
    TMagicRingBuffer ring(c.Asked, 1024, 0);
    EXPECT_EQ(ring.Size(), c.Size) << c.Asked;
    EXPECT_EQ(ring.Mask(), c.Size - 1) << c.Asked;
  }
  // 2^31 + 1 would round up to 2^32, which no longer fits into the 32-bit size.
  EXPECT_THROW(TMagicRingBuffer((1u << 31) + 1, 1024, 0), std::length_error);
}

TEST(MagicRingBuffer, WindowIsCappedAtTheAskedSize)
{
  // The cap is the 3000 bytes asked for, not the size after rounding up to at least a page.
  TMagicRingBuffer ring(3000, 100000, 0);
  EXPECT_EQ(ring.Window(), 3000u);
}

TEST(MagicRingBuffer, WritesGetAWholeWindowOrNothing)
{
  TMagicRingBuffer ring(524288, 131072, 0);
  uint8_t* p;
  EXPECT_EQ(ring.GetWriteWindow(p), 131072u);
  EXPECT_NE(p, nullptr);
  ring.AdvanceWrite(131072);
  EXPECT_EQ(ring.Count(), 131072u);
  // 131072 + 262143 = 393215 bytes are now in use, which leaves 524288 - 393215 = 131073 free, one
  // more than the window.
  ring.AdvanceWrite(262143);
  EXPECT_EQ(ring.GetWriteWindow(p), 131072u) << "free 131073 is larger than the window";
  ring.AdvanceWrite(1);
  EXPECT_EQ(ring.Count(), 393216u);
  EXPECT_EQ(ring.GetWriteWindow(p), 0u) << "free 131072 is not larger than the window";
  EXPECT_EQ(p, nullptr);
}

TEST(MagicRingBuffer, ReadWindowIsEmptyOrAtMostTheWindow)
{
  TMagicRingBuffer ring(8192, 1000, 0);
  // Starts out non-null, so the check below shows that an empty window sets the pointer to null.
  uint8_t* p = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(ring.GetReadWindow(p), 0u);
  EXPECT_EQ(p, nullptr);
  ring.AdvanceWrite(600);
  EXPECT_EQ(ring.GetReadWindow(p), 600u);
  ring.AdvanceWrite(600);
  EXPECT_EQ(ring.GetReadWindow(p), 1000u);
  ring.AdvanceRead(0);
  EXPECT_EQ(ring.Count(), 1200u);
  // One advance may pass more than a single window shows, here 1200 bytes with a window of 1000.
  ring.AdvanceRead(1200);
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(MagicRingBuffer, WindowsPastTheEndShowTheStartOfTheBuffer)
{
  // Starting three bytes before the end, "abc" fills 4093 to 4095 and "defgh" wraps to 0 to 4, so
  // the write index becomes (4093 + 8) & 4095 = 5.
  TMagicRingBuffer ring(4096, 64, 4096 - 3);
  EXPECT_EQ(ring.ReadIndex(), 4093u);
  Put(ring, "abcdefgh");
  EXPECT_EQ(ring.WriteIndex(), 5u);
  uint8_t* p;
  ASSERT_EQ(ring.GetReadWindow(p), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 8), "abcdefgh");
  // The same bytes seen through the first half of the mapping.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p) + 3 - 4096, 5), "defgh");
}

TEST(MagicRingBuffer, ClearGoesBackToTheStartPosition)
{
  TMagicRingBuffer ring(4096, 64, 100);
  Put(ring, "xyz");
  ring.AdvanceRead(1);
  ring.Clear();
  EXPECT_EQ(ring.ReadIndex(), 100u);
  EXPECT_EQ(ring.WriteIndex(), 100u);
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(LineRingBuffer, LineIsTakenOnlyWhenItsDelimiterArrived)
{
  TLineRingBuffer ring(4096, 1024, 0);
  // The old text shows that a failed GetLine empties the string instead of leaving it alone.
  std::string line = "stale";
  EXPECT_FALSE(ring.GetLine(line));
  EXPECT_EQ(line, "");
  Put(ring, "abc");
  EXPECT_FALSE(ring.GetLine(line));
  EXPECT_EQ(ring.Count(), 3u);
  // The ring now holds six bytes. The line takes four of them, delimiter included, and "de" stays
  // behind for the next call.
  Put(ring, "\nde");
  ASSERT_TRUE(ring.GetLine(line));
  EXPECT_EQ(line, "abc\n");
  EXPECT_EQ(ring.Count(), 2u);
  Put(ring, "\n\n");
  ASSERT_TRUE(ring.GetLine(line));
  EXPECT_EQ(line, "de\n");
  ASSERT_TRUE(ring.GetLine(line));
  EXPECT_EQ(line, "\n");
  EXPECT_FALSE(ring.GetLine(line));
}

TEST(LineRingBuffer, LineThatWrapsComesInOnePiece)
{
  // Six bytes fit before the end and the other eleven wrap to the start, which is also where the
  // read index ends: 4107 & 4095 = 11.
  TLineRingBuffer ring(4096, 1024, 4090);
  Put(ring, "HTTP/1.1 200 OK\r\n");
  std::string line;
  ASSERT_TRUE(ring.GetLine(line));
  EXPECT_EQ(line, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(ring.ReadIndex(), (4090u + 17) & 4095);
}

TEST(LineRingBuffer, LineLongerThanTheWindowIsNeverFound)
{
  TLineRingBuffer ring(4096, 16, 0);
  Put(ring, std::string(15, 'x'));
  EXPECT_FALSE(ring.LineTooLong()) << "the delimiter may still come as the window's last byte";
  // The sixteenth byte is now "y" and the delimiter is the seventeenth, outside the 16-byte
  // window. GetLine takes nothing, so the 17 bytes stay in the ring.
  Put(ring, "y\n");
  std::string line;
  EXPECT_FALSE(ring.GetLine(line));
  EXPECT_TRUE(ring.LineTooLong());
  EXPECT_EQ(ring.Count(), 17u);

  // The counterpart: 15 characters and the delimiter fill the window exactly, and the line is
  // still found.
  TLineRingBuffer fits(4096, 16, 0);
  Put(fits, std::string(15, 'x') + "\n");
  EXPECT_FALSE(fits.LineTooLong());
  EXPECT_TRUE(fits.GetLine(line));
  EXPECT_EQ(line.size(), 16u);
}

TEST_F(RingBufferMapping, NameIsGoneOnceTheRingExists)
{
  TLineRingBuffer ring(4096, 64, 0);
  ASSERT_EQ(OpenedNames.size(), 1u);
  // The name holds the address of the ring object as 16 hex digits, so two rings alive in one
  // process do not ask for the same name.
  char expected[64];
  std::snprintf(expected, sizeof(expected), "/TLineRingBuffer-%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&ring)));
  EXPECT_EQ(OpenedNames[0], expected);
  // Called directly, past the recorder. ENOENT shows that the name was unlinked while the ring
  // still uses the memory.
  EXPECT_EQ(::shm_open(OpenedNames[0].c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RingBufferMapping, NameThatExistsAlreadyTakesASuffix)
{
  FailWith = {EEXIST};
  TMagicRingBuffer ring(4096, 64, 0);
  ASSERT_EQ(OpenedNames.size(), 2u);
  EXPECT_EQ(OpenedNames[1], OpenedNames[0] + "-1");
  Put(ring, "ok");
  EXPECT_EQ(ring.Count(), 2u);
}

TEST_F(RingBufferMapping, RefusedSharedMemoryFallsBackToAFileInTMPDIR)
{
  TTempFolder dir;
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv changes the variable. Later old only tells whether TMPDIR was set at all,
  // which decides between restoring and unsetting it.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  FailWith = {EACCES};
  {
    // Starting two bytes before the end makes the line wrap, so the test also shows that the file
    // is mapped twice like shared memory.
    TLineRingBuffer ring(4096, 64, 4094);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "the file is removed at once";
    Put(ring, "wrapped\n");
    std::string line;
    ASSERT_TRUE(ring.GetLine(line));
    EXPECT_EQ(line, "wrapped\n");
  }
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(OpenedNames.size(), 1u) << "shared memory is tried only once";
}

TEST_F(RingBufferMapping, FailuresRaiseTheirTexts)
{
  // One case for each step: opening, setting the size, mapping. /dev/null opens but cannot be
  // resized. A write-only file can be resized but not mapped, because a shared mapping needs a
  // descriptor open for reading.
  struct TCase
  {
    int Error;
    const char* File;
    int Flags;
    std::string Text;
  } cases[] = {
      {EPERM, nullptr, 0, "Failed to create shared memory segment: Operation not permitted"},
      {0, "/dev/null", O_RDONLY, "Failed to set shared memory segment size: "},
      {0, nullptr, O_WRONLY, "Failed to map shared memory segment: Permission denied"},
  };
  TTempFolder dir;
  const std::string writeOnly = (dir.Path() / "w").string();
  ::close(::open(writeOnly.c_str(), O_CREAT | O_WRONLY, 0600));
  for (const TCase& c : cases)
  {
    FailWith.clear();
    if (c.Error != 0)
      FailWith = {c.Error};
    // The third case names no file but asks for O_WRONLY, which selects the temporary file. The
    // first case leaves this null and fails through FailWith before it matters.
    ReplacementFile = c.File != nullptr ? c.File : (c.Flags == O_WRONLY ? writeOnly.c_str() : nullptr);
    ReplacementFlags = c.Flags;
    try
    {
      TMagicRingBuffer ring(4096, 64, 0);
      ADD_FAILURE() << "no exception for " << c.Text;
    }
    catch (const std::runtime_error& E)
    {
      // Compares the beginning only, so the second case can leave the system's own error text
      // open.
      EXPECT_EQ(std::string(E.what()).substr(0, c.Text.size()), c.Text);
    }
  }
}

} // namespace
} // namespace corvalin
