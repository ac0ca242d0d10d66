// Splitting URLs and following Location headers.
#include "foundation/httpurl.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvalin
{

namespace
{

// Each row lists the expected outputs even where Result is false, so the rows also fix what
// ParseURL leaves behind for a URL it refuses.
struct TParseCase
{
  const char* URL;
  bool Result;
  const char* Protocol;
  const char* Host;
  const char* Path;
  uint16_t Port;
  const char* Fragment;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// TParseCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const TParseCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.URL));
}

class ParseURLTest : public ::testing::TestWithParam<TParseCase>
{
};

TEST_P(ParseURLTest, SplitsTheParts)
{
  const TParseCase& Case = GetParam();
  std::string Protocol, Host, Path, Fragment;
  // No row expects port 1, so a ParseURL that left Port unwritten would fail everywhere, also in
  // the rows that expect 0.
  uint16_t Port = 1;
  EXPECT_EQ(ParseURL(Case.URL, Protocol, Host, Path, Port, Fragment), Case.Result);
  EXPECT_EQ(Protocol, Case.Protocol);
  EXPECT_EQ(Host, Case.Host);
  EXPECT_EQ(Path, Case.Path);
  EXPECT_EQ(Port, Case.Port);
  EXPECT_EQ(Fragment, Case.Fragment);
}

// A missing port follows the protocol: 443 for https, 80 for the others, even mailto. 70000 does
// not fit 16 bits, so the result is false with port 0, while host and path are still split off.
// The colon in "/a/b:c" comes after the first slash and starts no port. The protocol is lowercased
// but the host keeps its case, IPv6 hosts lose their brackets, and the fragment keeps its '#'.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseURLTest,
    ::testing::Values(
        TParseCase{"example.com:8080", true, "http://", "example.com", "/", 8080, ""},
        TParseCase{"example.com", true, "http://", "example.com", "/", 80, ""},
        TParseCase{"https://example.com/file.bin", true, "https://", "example.com", "/file.bin", 443, ""},
        TParseCase{"HTTPS://Example.COM/Dir/File", true, "https://", "Example.COM", "/Dir/File", 443, ""},
        TParseCase{"http://h:0/x", false, "http://", "h", "/x", 0, ""},
        TParseCase{"http://h:abc/x", false, "http://", "h", "/x", 0, ""},
        TParseCase{"http://h:70000", false, "http://", "h", "/", 0, ""},
        TParseCase{"h:0", false, "http://", "h", "/", 0, ""},
        TParseCase{"http://h/a?b=1#frag", true, "http://", "h", "/a?b=1", 80, "#frag"},
        TParseCase{"http://h/a/b:c", true, "http://", "h", "/a/b:c", 80, ""},
        TParseCase{"https://h:8443", true, "https://", "h", "/", 8443, ""},
        TParseCase{"mailto:someone@example.com", true, "mailto:", "someone@example.com", "/", 80, ""},
        TParseCase{"http://[::1]:8080/x", true, "http://", "::1", "/x", 8080, ""},
        TParseCase{"https://[fe80::1]/", true, "https://", "fe80::1", "/", 443, ""}));

struct TRedirectURLCase
{
  const char* Protocol;
  uint16_t Port;
  const char* Path;
  const char* Location;
  const char* Expected;
};

void PrintTo(const TRedirectURLCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.Protocol) + std::to_string(Case.Port) + Case.Path + " " +
                                   Case.Location);
}

class RedirectURLTest : public ::testing::TestWithParam<TRedirectURLCase>
{
};

TEST_P(RedirectURLTest, BuildsTheNextURL)
{
  const TRedirectURLCase& Case = GetParam();
  EXPECT_EQ(RedirectURL(Case.Protocol, "h.test", Case.Port, Case.Path, Case.Location), Case.Expected);
}

// A relative "c" replaces what follows the last slash of the path, so "/a/b" and "/a/" both give
// "/a/c". The query has to go first: in "/a/b?x=/y/z" the last slash lies inside it, and the
// result would otherwise be "/a/b?x=/y/c". A port is written only when it is not the protocol's
// default.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectURLTest,
    ::testing::Values(TRedirectURLCase{"https://", 8443, "/old", "/next", "https://h.test:8443/next"},
                      TRedirectURLCase{"https://", 443, "/old", "/next", "https://h.test/next"},
                      TRedirectURLCase{"http://", 80, "/old", "/next", "http://h.test/next"},
                      TRedirectURLCase{"http://", 80, "/a/b", "c", "http://h.test/a/c"},
                      TRedirectURLCase{"http://", 80, "/a/", "c", "http://h.test/a/c"},
                      TRedirectURLCase{"http://", 8080, "/a/b", "c", "http://h.test:8080/a/c"},
                      TRedirectURLCase{"http://", 80, "/a/b?x=/y/z", "c", "http://h.test/a/c"},
                      TRedirectURLCase{"http://", 80, "/a/b", "https://other.test/x", "https://other.test/x"},
                      TRedirectURLCase{"https://", 443, "/a/b", "//other.test/x", "https://other.test/x"}));

// ParseURL strips the brackets, so they must come back here: in "::1:8080" the port could not be
// told from the address.
TEST(HTTPOriginTest, PutsIPv6HostsInBrackets)
{
  EXPECT_EQ(HTTPOrigin("http://", "::1", 8080), "http://[::1]:8080");
  EXPECT_EQ(HTTPOrigin("http://", "127.0.0.1", 80), "http://127.0.0.1");
}

// A blank would end the target early within the request line, and a CR or LF would let the rest of
// the path pass as a header. The encoded form %20 is accepted.
TEST(IsRequestLineSafeTest, RefusesBlanksAndControls)
{
  EXPECT_TRUE(IsRequestLineSafe("/a/b?c=d&e=%20"));
  EXPECT_FALSE(IsRequestLineSafe("/a b"));
  EXPECT_FALSE(IsRequestLineSafe("/a\rX-Injected: 1"));
  EXPECT_FALSE(IsRequestLineSafe("/a\n"));
  EXPECT_FALSE(IsRequestLineSafe("/a\x7f"));
}

} // namespace

} // namespace corvalin
