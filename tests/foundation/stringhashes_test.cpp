#include "foundation/stringhashes.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

TEST(HashStringELF, KnownValues)
{
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},
      {"A", 0x41},
      {"hello", 0x006EC32F},
      {"www.example.com", 0x0D6CD4FD},
      {"abcdefghijklmnopqrstuvwxyz0123456789", 0x067D7F09},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(HashStringELF(text), expected) << '"' << text << '"';
}

// The published code reads the tail bytes as signed chars and would give
// 0xF30533C4, 0xC25F0954 and 0x8C0942C6 for the last three; these values read
// them unsigned.
TEST(SuperFastHash, KnownValuesWithUnsignedTailBytes)
{
  const std::pair<std::string, uint32_t> cases[] = {
      {"a", 0x115EA782},
      {"ab", 0x516B8B44},
      {"abc", 0xD2BE198A},
      {"abcd", 0xDAD8B8DB},
      {"Hello, world!", 0x5FF295A7},
      {"TunnelList", 0xF023332A},
      {"\x80", 0x5D4C226B},
      {"ab\xFF", 0x611F19C4},
      {"abcd\xC3", 0x003E46D7},
  };
  for (const auto& [data, expected] : cases)
    EXPECT_EQ(SuperFastHash(data.data(), int32_t(data.size())), expected) << '"' << data << '"';
}

TEST(SuperFastHash, NoDataOrNoLengthGivesZero)
{
  EXPECT_EQ(SuperFastHash(nullptr, 5), 0u);
  EXPECT_EQ(SuperFastHash("abc", 0), 0u);
  EXPECT_EQ(SuperFastHash("abc", -1), 0u);
}

} // namespace
} // namespace corvalin
