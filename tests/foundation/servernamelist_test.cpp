/*
 * Feeds ParseServerNameList with server name lists put together byte by byte and checks which
 * name, if any, it reports. Entry and List add the length fields around the names, while two rows
 * write their lengths by hand so that they disagree with the data.
 */
#include "foundation/sslserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Type byte, then the name's length with the high byte first, then the name: Entry(0, "a") is 00
// 00 01 61.
std::string Entry(uint8_t Type, const std::string& Name)
{
  return std::string(1, static_cast<char>(Type)) + static_cast<char>(Name.size() >> 8) +
         static_cast<char>(Name.size() & 0xff) + Name;
}

std::string List(const std::string& Entries)
{
  return std::string(1, static_cast<char>(Entries.size() >> 8)) + static_cast<char>(Entries.size() & 0xff) +
         Entries;
}

TEST(ServerNameList, TheFirstHostNameEntryWithinTheBodyCounts)
{
  struct TCase
  {
    const char* Label;
    std::string Body;
    bool Found;
    std::string Name;
  };
  // Strings with NUL bytes need an explicit length. The hand-written rows claim 48 bytes where 4
  // follow, and a 9-byte name in a 5-byte list.
  const std::vector<TCase> Cases = {
      {"one host", List(Entry(0, "alpha.test")), true, "alpha.test"},
      {"other type first", List(Entry(1, "x") + Entry(0, "beta.test")), true, "beta.test"},
      {"two hosts", List(Entry(0, "a.test") + Entry(0, "b.test")), true, "a.test"},
      {"no host entry", List(Entry(1, "x")), false, ""},
      {"empty list", List(""), false, ""},
      {"one byte", std::string(1, '\0'), false, ""},
      {"list longer than the body", std::string("\x00\x30", 2) + Entry(0, "a"), false, ""},
      {"entry longer than the list",
       std::string("\x00\x05\x00\x00\x09"
                   "abc",
                   8),
       false, ""},
      {"empty name", List(Entry(0, "")), false, ""},
      {"NUL in the name", List(Entry(0, std::string("a\0b", 3))), false, ""},
      {"256 bytes", List(Entry(0, std::string(256, 'a'))), false, ""},
      {"255 bytes", List(Entry(0, std::string(255, 'a'))), true, std::string(255, 'a')},
  };
  for (const TCase& Case : Cases)
  {
    std::string Name;
    EXPECT_EQ(ParseServerNameList(reinterpret_cast<const uint8_t*>(Case.Body.data()), Case.Body.size(), Name),
              Case.Found)
        << Case.Label;
    // Name is compared only after a success; its content after a refusal is left open.
    if (Case.Found)
    {
      EXPECT_EQ(Name, Case.Name) << Case.Label;
    }
  }
  std::string Name;
  EXPECT_FALSE(ParseServerNameList(nullptr, 0, Name));
}

} // namespace
} // namespace corvalin
