/*
 * Runs the validators for addresses, host names, IPv6 networks and names over tables of texts,
 * then the string lists that filter lines as they enter. A list is judged by its Text(), which
 * joins the accepted lines with "\n" after each, so a refused line simply does not appear.
 */
#include "foundation/inputvalidation.h"
#include "foundation/validatedstringlist.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{

namespace
{

TEST(InputValidation, AddressPredicates)
{
  struct
  {
    const char* Text;
    bool IP, IPv4, HostOrIP;
  } Cases[] = {
      {"", false, false, false},
      {"10.1.2.3", true, true, true},
      {"fe80::1", true, false, false}, // ':' is no host name character
      {"10.1.2", false, false, true},  // but digits and dots are
      {"10.1.2.300", false, false, true},
      {"::", true, false, false},
      {"router.example", false, false, true},
      {"bad host", false, false, false},
      {"-c", false, false, false}, // would reach a program as an option
      {"-flood.example", false, false, false},
      {"a-b", false, false, true},
  };
  for (const auto& C : Cases)
  {
    EXPECT_EQ(IsValidIPAddress(C.Text), C.IP) << C.Text;
    EXPECT_EQ(IsValidIPv4Address(C.Text), C.IPv4) << C.Text;
    // The HostOrIP column is false for "fe80::1", which passes only as an address, so the IP
    // column has to be added in.
    EXPECT_EQ(IsValidHostOrIP(C.Text), C.HostOrIP || C.IP) << C.Text;
    // A leading '-' passes IsValidHostName and is refused only by IsValidHostOrIP, so the two
    // cannot be swapped where the text becomes a program argument. For "" this reads the
    // terminating zero.
    if (C.Text[0] == '-')
    {
      EXPECT_TRUE(IsValidHostName(C.Text)) << C.Text;
    }
  }
}

TEST(InputValidation, IPv6Networks)
{
  // A bare address counts as a network, and host bits may be set, as in "fd00::1/64". Prefixes end
  // at 128, and IPv4 is refused.
  struct
  {
    const char* Text;
    bool Expected;
  } Cases[] = {{"fd00::/64", true}, {"fd00::1/64", true},  {"::/0", true},
               {"fd00::1", true},   {"10.0.0.0/8", false}, {"garbage", false},
               {"", false},         {"fd00::/129", false}, {"0.0.0.0/0", false}};
  for (const auto& C : Cases)
    EXPECT_EQ(IsIPv6CIDR(C.Text), C.Expected) << C.Text;
}

TEST(InputValidation, HostNames)
{
  // 253 characters is the longest name accepted.
  EXPECT_TRUE(IsValidHostName(std::string(253, 'a')));
  EXPECT_FALSE(IsValidHostName(std::string(254, 'a')));
  EXPECT_TRUE(IsValidHostName("_"));
  EXPECT_TRUE(IsValidHostName("my-host.example_1.ORG"));
  EXPECT_FALSE(IsValidHostName(""));
  EXPECT_FALSE(IsValidHostName("my host"));
  EXPECT_FALSE(IsValidHostName("host;rm"));
  EXPECT_FALSE(IsValidHostName("h\xc3\xa9"));
}

TEST(InputValidation, NamesAndNameCodes)
{
  // Code 1 stands for a bad character or excess length, 2 for an angle bracket, 3 for a blank
  // text. "\t" gives 3 rather than 1, so blankness wins over the character check.
  struct
  {
    std::string Text;
    bool Valid;
    int32_t Code;
  } Cases[] = {
      {"Office (main) #1", true, 0},
      {"a@b.c/d+e_f-g", true, 0},
      {std::string(63, 'x'), true, 0},
      {std::string(64, 'x'), false, 1},
      {"a<b", false, 2},
      {"a>b", false, 2},
      {"   ", true, 3}, // blanks are name characters, yet no name
      {"\t", false, 3},
      {"", false, 3},
      {"name ", true, 0},
      {"semi;colon", false, 1},
      {"quote\"", false, 1},
  };
  for (const auto& C : Cases)
  {
    EXPECT_EQ(IsValidName(C.Text), C.Valid) << C.Text;
    EXPECT_EQ(CheckNameText(C.Text), C.Code) << C.Text;
  }
}

TEST(ValidatedStringList, ModesDecideWhatEnters)
{
  const char* Lines[] = {"10.0.0.1", "fe80::1", "ntp.example", "bad name", ""};
  // Mode 0 takes addresses of both families, 1 takes IPv4 and host names, 2 takes all of these,
  // and 3 refuses everything.
  struct
  {
    uint8_t Mode;
    const char* Expected;
  } Cases[] = {
      {0, "10.0.0.1\nfe80::1\n"},
      {1, "10.0.0.1\nntp.example\n"},
      {2, "10.0.0.1\nfe80::1\nntp.example\n"},
      {3, ""},
  };
  for (const auto& C : Cases)
  {
    TValidatedStringList List(C.Mode);
    for (const char* Line : Lines)
      List.Add(Line);
    EXPECT_EQ(List.Text(), C.Expected) << int(C.Mode);

    TValidatedStringList Assigned(C.Mode);
    // CRLF, LF and a lone CR each end a line. If the lone CR did not, "ntp.example" would merge
    // with "bad name" and be refused in modes 1 and 2.
    Assigned.SetText("10.0.0.1\r\nfe80::1\nntp.example\rbad name\n\n");
    EXPECT_EQ(Assigned.Text(), C.Expected) << int(C.Mode);
  }
}

TEST(ValidatedStringList, AddInsertAndDelete)
{
  TValidatedStringList List(1);
  EXPECT_EQ(List.Add("10.0.0.1"), 0);
  EXPECT_EQ(List.Add("has space"), -1);
  EXPECT_EQ(List.Count(), 1);
  EXPECT_TRUE(List.Insert(0, "first"));
  EXPECT_FALSE(List.Insert(0, "no way"));
  // The list holds two lines here, so index 5 is past the end and nothing is inserted; Delete(7)
  // below is ignored likewise.
  EXPECT_FALSE(List.Insert(5, "late"));
  EXPECT_EQ(List.Strings(0), "first");
  EXPECT_EQ(List.Strings(1), "10.0.0.1");
  List.Delete(0);
  List.Delete(7);
  EXPECT_EQ(List.Text(), "10.0.0.1\n");
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
}

TEST(ValidatedCIDRStringList, WithoutHostAddresses)
{
  TValidatedCIDRStringList List(false);
  for (const char* Line :
       {"10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0", "fd00::/64", "garbage", "", "192.168.1.0/24"})
    List.Add(Line);
  EXPECT_EQ(List.Text(), "10.0.0.0/8\n192.168.1.0/24\n");
}

TEST(ValidatedCIDRStringList, WithHostAddresses)
{
  TValidatedCIDRStringList List(true);
  List.SetText("10.0.0.1/8\n10.0.0.0/8\n10.255.255.255/8\nfd00::1/64\nfd00::/64\n");
  EXPECT_EQ(List.Text(), "10.0.0.1/8\nfd00::1/64\n");
}

} // namespace

} // namespace corvalin
