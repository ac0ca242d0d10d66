#include "routingcore/tcpstatisticsreader.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvalin
{
namespace
{

// The kernel's answers replaced by scripted ones, counting the questions.
class TScriptedReader : public TTCPStatisticsReader
{
public:
  int Error = 0;
  uint64_t Value = 0;
  int Asked = 0;

protected:
  bool AskPacketCounters(int, uint64_t& V, int& E) override
  {
    ++Asked;
    if (Error != 0)
    {
      E = Error;
      return false;
    }
    V = Value;
    return true;
  }
};

// A kernel without the option is asked once; one that refuses a single
// socket for another reason is asked again for the next.
TEST(TCPStatisticsReader, AKernelWithoutTheCountersIsAskedOnce)
{
  const struct
  {
    const char* Name;
    int Error;
    bool AskedAgain;
  } Cases[] = {{"no such option", ENOPROTOOPT, false},
               {"not supported", EOPNOTSUPP, false},
               {"bad descriptor", EBADF, true},
               {"not a socket", ENOTSOCK, true}};
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TScriptedReader Reader;
    Reader.Error = Case.Error;
    uint32_t Sent = 1, Lost = 1;
    EXPECT_FALSE(Reader.ReadPacketCounters(3, Sent, Lost));
    EXPECT_FALSE(Reader.ReadPacketCounters(3, Sent, Lost));
    EXPECT_EQ(Reader.Asked, Case.AskedAgain ? 2 : 1);
    EXPECT_EQ(Reader.CountersMissing(), !Case.AskedAgain);
    EXPECT_EQ(Sent, 1u);
    EXPECT_EQ(Lost, 1u);
  }
}

TEST(TCPStatisticsReader, CountersSplitIntoSentAndLost)
{
  TScriptedReader Reader;
  Reader.Value = (uint64_t(7) << 32) | 1234;
  uint32_t Sent = 0, Lost = 0;
  ASSERT_TRUE(Reader.ReadPacketCounters(3, Sent, Lost));
  ASSERT_TRUE(Reader.ReadPacketCounters(3, Sent, Lost));
  EXPECT_EQ(Sent, 1234u);
  EXPECT_EQ(Lost, 7u);
  EXPECT_EQ(Reader.Asked, 2);
}

} // namespace
} // namespace corvalin
