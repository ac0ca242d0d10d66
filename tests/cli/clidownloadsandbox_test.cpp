// The download test against real servers on a shaped link, run only by
// tests/integration/clidownload_test.sh, which builds the link (the tool bound
// to its end, tbf on the server's side), starts nginx with a certificate of a
// test CA and the hostile servers, and counts every packet that leaves
// towards any other address. Elsewhere these cases skip.
//
//   CORVALIN_SANDBOX_DOWNLOAD_SERVER     the servers' address
//   CORVALIN_SANDBOX_DOWNLOAD_INTERFACE  the device the tool is bound to
//   CORVALIN_SANDBOX_DOWNLOAD_CA         the test CA (PEM), trusted by this process only
//   CORVALIN_SANDBOX_DOWNLOAD_URL        the load script's address: its case
//                                        downloads it and prints the stream
#include "appliance/routerlansettings.h"
#include "cli/clidownloadtest.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/httpstreaming.h"
#include "foundation/ipaddress.h"
#include "tests/cli/clitoolfixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace corvalin::test
{

namespace
{

std::string SandboxSetting(const char* Name)
{
  const char* Value = std::getenv(Name);
  return Value ? Value : "";
}

class CLIDownloadInSandbox : public TToolFixture, public ::testing::Test
{
protected:
  void SetUp() override
  {
    Server = SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_SERVER");
    Interface = SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_INTERFACE");
    if (Server.empty() || Interface.empty())
      GTEST_SKIP() << "run by tests/integration/clidownload_test.sh";
    std::ifstream CA(SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_CA"));
    std::stringstream Pem;
    Pem << CA.rdbuf();
    ASSERT_GT(AddHTTPSTrustedCertificates(Pem.str()), 0) << "no test CA";
    const std::string Address = Server;
    // Only the test's names resolve, and all to the test's server: the
    // built-in test-download server's name goes nowhere.
    Environment.Resolve = [Address](const std::string& Name)
    {
      TIPv4orV6Address Result{};
      if (Name == "download.test" || Name == "other.test")
        StrToAddress(Address, Result);
      return Result;
    };
    SetSite("download.test");
  }

  void SetSite(const std::string& DownloadServer)
  {
    const std::string Bound = Interface;
    Environment.Site = [Bound, DownloadServer](TConfigurator&, const std::string&) {
      return TCLIToolSite{"", Bound, "LAN", DownloadServer};
    };
  }

  std::string Download(const std::string& Arguments)
  {
    TCLIConfigDownloadTestTool Tool(*Session, "values", Arguments, Environment);
    Tool.Run();
    return Received();
  }

  std::string Server;
  std::string Interface;
};

TEST_F(CLIDownloadInSandbox, TestFilesOverHTTPAndHTTPSThroughTheShapedLink)
{
  // At 20 Mbit/s 10 MB take four seconds and more, 1 MB half of one: its
  // only line ends with the body, when the connection has no round trip to
  // tell any more.
  struct
  {
    const char* Arguments;
    const char* Length;
    const char* Size;
    bool SeveralSeconds;
  } Cases[] = {
      {"-cdn", "10485760", " 10.00 MB ", true},
      {"https://download.test/testfile10mb.bin", "10485760", " 10.00 MB ", true},
      {"-cdnsize 1M", "1048576", " 1024.00 KB ", false},
  };
  for (const auto& C : Cases)
  {
    const std::string Out = Download(C.Arguments);
    EXPECT_NE(Out.find("Status: HTTP/1.1 200 OK\r\n"), std::string::npos) << C.Arguments << Out;
    EXPECT_NE(Out.find(std::string("Content-Length: ") + C.Length + "\r\n["), std::string::npos)
        << C.Arguments << Out;
    // Per-second lines with the kernel's round-trip estimate of the link.
    EXPECT_EQ(Out.find(" ms RTT\r\n[") != std::string::npos, C.SeveralSeconds) << C.Arguments << Out;
    EXPECT_NE(Out.find(std::string("* Download finished:\r\n")), std::string::npos) << C.Arguments << Out;
    EXPECT_NE(Out.find(C.Size), std::string::npos) << C.Arguments << Out;
    EXPECT_EQ(Out.find("ERROR"), std::string::npos) << C.Arguments << Out;
  }
}

TEST_F(CLIDownloadInSandbox, HostileServersEndWithTheirMessagesAndBoundedMemory)
{
  Environment.StallLimitMs = 2000;
  Environment.MaxDurationMs = 3000;
  const std::string Hostile = "http://download.test:8080";
  struct
  {
    std::string Arguments;
    std::string Expected;
    bool Summary;
  } Cases[] = {
      {Hostile + "/nolength", "Content-Length: 0\r\n[", true},
      {Hostile + "/endless", "*** ERROR: Download stopped after the longest test time of 3 s. *** ", true},
      {Hostile + "/longheader", "*** ERROR: The following error occured: ", false},
      {Hostile + "/stall", "*** ERROR: Download stopped: the server sent nothing for 2 s. *** ", true},
      {Hostile + "/loop",
       "*** ERROR: Remote server redirected too often or to nowhere: HTTP/1.1 302 Found *** ", false},
      {"https://other.test/testfile1mb.bin",
       "*** ERROR: The SSL certificate check has failed: Certificate identity mismatch (not valid for "
       "other.test). *** ",
       false},
  };
  for (const auto& C : Cases)
  {
    const std::string Out = Download(C.Arguments);
    EXPECT_NE(Out.find(C.Expected), std::string::npos) << C.Arguments << "\n" << Out;
    EXPECT_EQ(Out.find("Download finished:") != std::string::npos, C.Summary) << C.Arguments << "\n" << Out;
  }
  // A gigabyte of head line and an endless body left no trace in memory.
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  EXPECT_LT(Usage.ru_maxrss, 256 * 1024) << "peak resident kilobytes";
}

TEST_F(CLIDownloadInSandbox, WithoutATestServerNothingIsContacted)
{
  SetSite("");
  const std::string Out = Download("-cdn");
  EXPECT_NE(Out.find(std::string("*** ERROR: ") + NoTestDownloadServerText), std::string::npos) << Out;
  EXPECT_EQ(Out.find("* Connecting to"), std::string::npos) << Out;
}

// The load script's run: the stream as the user would see it.
TEST_F(CLIDownloadInSandbox, LoadScriptDownload)
{
  const std::string URL = SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_URL");
  if (URL.empty())
    GTEST_SKIP() << "run by bench/clidownload.sh";
  // The download's own processor time, without this program's start.
  rusage Before{};
  rusage After{};
  getrusage(RUSAGE_SELF, &Before);
  const std::string Out = Download(URL);
  getrusage(RUSAGE_SELF, &After);
  const auto Seconds = [](const rusage& U)
  {
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
  };
  std::cout << Out << "cpu-seconds: " << Seconds(After) - Seconds(Before) << "\n" << std::flush;
  EXPECT_NE(Out.find("* Download finished:\r\n"), std::string::npos);
}

} // namespace

} // namespace corvalin::test
