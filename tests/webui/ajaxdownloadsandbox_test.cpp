// The browser's download test against real servers on a shaped link, run only
// by tests/integration/ajaxdownload_test.sh, which builds the link (tbf on the
// server's side), starts nginx with a certificate of a test CA, openssl
// s_server with an expired and a leaf-signed certificate, and the hostile
// servers. Elsewhere these cases skip.
//
//   CORVALIN_SANDBOX_DOWNLOAD_SERVER     the servers' address
//   CORVALIN_SANDBOX_DOWNLOAD_INTERFACE  the device the tool is bound to
//   CORVALIN_SANDBOX_DOWNLOAD_CA         the test CA (PEM), trusted by this process only
//   CORVALIN_SANDBOX_DOWNLOAD_RATE_MBIT  the shaper's rate
//   CORVALIN_SANDBOX_DOWNLOAD_FILES      nginx's folder of test files
//   CORVALIN_SANDBOX_DOWNLOAD_URL        the file bench/downloadtest.sh times
#include "foundation/downloadmeasurement.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/ipaddress.h"
#include "foundation/processwide.h"
#include "foundation/systemcommands.h"
#include "tests/webui/widgetfixture.h"
#include "webui/ajaxdownloadtool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

constexpr const char* SandboxInstance = "TMP7";

std::string SandboxSetting(const char* Name)
{
  const char* Value = std::getenv(Name);
  return Value ? Value : "";
}

std::string ReadSandboxFile(const std::string& Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::stringstream All;
  All << In.rdbuf();
  return All.str();
}

// Lets traceroute alone reach the sandbox, and notes its arguments.
class TTracerouteOnlyRunner : public TSystemCommandRunner
{
public:
  int RunShell(const std::string& Command) override
  {
    Note({"sh", "-c", Command});
    return -1;
  }
  int RunArgv(const std::vector<std::string>& Argv) override
  {
    Note(Argv);
    return -1;
  }
  bool StartOnTerminal(const std::vector<std::string>& Argv, TTerminalProcess& Process) override
  {
    Note(Argv);
    return !Argv.empty() && Argv[0] == "traceroute" && TSystemCommandRunner::StartOnTerminal(Argv, Process);
  }
  std::vector<std::vector<std::string>> Started() const
  {
    std::lock_guard G(FMutex);
    return FStarted;
  }

private:
  void Note(const std::vector<std::string>& Argv)
  {
    std::lock_guard G(FMutex);
    FStarted.push_back(Argv);
  }
  mutable std::mutex FMutex;
  std::vector<std::vector<std::string>> FStarted;
};

class AjaxDownloadInSandbox : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Server = SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_SERVER");
    Interface = SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_INTERFACE");
    if (Server.empty() || Interface.empty())
      GTEST_SKIP() << "run by tests/integration/ajaxdownload_test.sh";
    ASSERT_GT(AddHTTPSTrustedCertificates(ReadSandboxFile(SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_CA"))),
              0);
    const std::string Address = Server;
    F.Environment.Resolve = [Address](const std::string& Name)
    {
      TIPv4orV6Address Result{};
      if (Name == "download.test" || Name == "other.test")
        StrToAddress(Address, Result);
      return Result;
    };
    F.Environment.Clock = &TClockSource::Real();
  }

  void Listen() { ASSERT_TRUE(F.Bus.AttachInstance("S1", SandboxInstance)); }

  // The pushed lines, "[closed] " before the closing one.
  std::string Pushed()
  {
    std::string Out;
    for (const std::string& Item : F.PollAll("S1"))
      for (const char* Key : {"\"ol\": \"", "\"o\": \""})
        if (const size_t At = Item.find(Key); At != std::string::npos)
        {
          const size_t Start = At + std::string(Key).size();
          const std::string Text = Item.substr(Start, Item.rfind("\"}") - Start);
          Out += Item.find("\"closed\": true") != std::string::npos ? "[closed] " : "";
          for (size_t I = 0; I < Text.size(); ++I)
            Out += Text[I] == '\\' && I + 1 < Text.size() ? Text[++I] : Text[I];
          Out += Key[2] == 'l' ? "\n" : "";
          break;
        }
    return Out;
  }

  std::string Worker(const std::string& URL)
  {
    Listen();
    auto Thread = std::make_unique<TAjaxConfigToolDownloadTestThread>(
        F.Bus, SandboxInstance, TClockSource::Real(), F.Environment.Resolve);
    Thread->StartDownload(URL, Interface, 0, 0);
    EXPECT_TRUE(F.Threads.Start("S1", std::move(Thread)));
    EXPECT_TRUE(test::AllWorkersEnded(F.Threads, 120));
    return Pushed();
  }

  std::string Relay(const std::string& URL)
  {
    Listen();
    test::TWidgetRequest Request("sessionid=S1&instanceid=" + std::string(SandboxInstance));
    TAJAXConfigDownloadTool Tool(F.Environment, Request.Connection, "alice");
    Tool.RunBrowserDownload(URL, Interface);
    return Request.Stream.Output();
  }

  test::TWidgetFixture F;
  std::string Server;
  std::string Interface;
};

// The rates of the whole seconds of a run (the first, slow start, and the
// last, cut short, left out), in Mbit/s.
std::vector<double> WholeSecondRates(const std::string& Out)
{
  std::vector<double> Rates;
  static const std::regex Line(R"(\[O{20}\] ([0-9.]+) (K|M|G)Bit/s)");
  for (auto It = std::sregex_iterator(Out.begin(), Out.end(), Line); It != std::sregex_iterator(); ++It)
  {
    const double Value = std::stod((*It)[1]);
    const std::string Unit = (*It)[2];
    Rates.push_back(Unit == "K" ? Value / 1000 : Unit == "G" ? Value * 1000 : Value);
  }
  if (!Rates.empty())
    Rates.erase(Rates.begin());
  return Rates;
}

TEST_F(AjaxDownloadInSandbox, ReportedRatesMatchTheShapedLink)
{
  const double Shaped = std::stod(SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_RATE_MBIT"));
  // What a full-sized frame carries of TCP payload (1448 of 1514 bytes with
  // timestamps): the rate a receiver can see at most.
  const double Payload = Shaped * 1448 / 1514;
  for (const std::string URL :
       {"http://download.test/testfile30mb.bin", "https://download.test/testfile30mb.bin"})
  {
    SCOPED_TRACE(URL);
    const std::string Out = Worker(URL);
    EXPECT_NE(Out.find("Status: HTTP/1.1 200 OK\n"), std::string::npos) << Out;
    EXPECT_NE(Out.find(" ms RTT \n"), std::string::npos) << Out;
    EXPECT_NE(Out.find(" 30.00 MB "), std::string::npos) << Out;
    const std::vector<double> Rates = WholeSecondRates(Out);
    ASSERT_GE(Rates.size(), 5u) << Out;
    // A second the reader started late shows less and the next more: the
    // mean of the whole seconds is what the link carried.
    double Sum = 0;
    for (double Rate : Rates)
      Sum += Rate;
    const double Mean = Sum / static_cast<double>(Rates.size());
    std::cout << URL << ": mean " << Mean << " Mbit/s of a shaped " << Shaped << " (payload " << Payload
              << ")\n";
    EXPECT_NEAR(Mean, Payload, Payload * 0.05) << Out;
  }
}

TEST_F(AjaxDownloadInSandbox, TheRelayReturnsTheFileByteExact)
{
  const std::string File =
      ReadSandboxFile(SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_FILES") + "/testfile1mb.bin");
  ASSERT_EQ(File.size(), 1048576u);
  const std::string Whole = Relay("https://download.test/testfile1mb.bin");
  const size_t HeadEnd = Whole.find("\r\n\r\n");
  ASSERT_NE(HeadEnd, std::string::npos) << Whole.substr(0, 300);
  EXPECT_NE(Whole.substr(0, HeadEnd).find("Content-Length: 1048576"), std::string::npos)
      << Whole.substr(0, HeadEnd);
  EXPECT_TRUE(Whole.compare(HeadEnd + 4, std::string::npos, File) == 0) << Whole.size() - HeadEnd - 4;
  EXPECT_NE(Pushed().find("Download finished:\n"), std::string::npos);

  // A chunked reply without length: the browser's connection ends the file.
  const std::string Chunked = Relay("http://download.test:8080/chunked");
  const size_t ChunkedHead = Chunked.find("\r\n\r\n");
  ASSERT_NE(ChunkedHead, std::string::npos);
  EXPECT_EQ(Chunked.substr(0, ChunkedHead).find("Content-Length"), std::string::npos);
  EXPECT_NE(Chunked.substr(0, ChunkedHead).find("Connection: close"), std::string::npos);
  EXPECT_EQ(Chunked.size() - ChunkedHead - 4, 2097152u);
  EXPECT_NE(Pushed().find("Transfer-Encoding: chunked\n"), std::string::npos);

  const std::string Missing = Relay("http://download.test/nosuchfile.bin");
  EXPECT_EQ(Missing.substr(0, 12), "HTTP/1.1 204") << Missing;
  EXPECT_NE(Pushed().find("Remote server reported error: HTTP/1.1 404 Not Found\n"), std::string::npos);
}

TEST_F(AjaxDownloadInSandbox, RefusedCertificatesAreNamedInPlainWords)
{
  struct
  {
    std::string URL;
    std::string Text;
  } Cases[] = {
      {"https://download.test:8443/", "Certificate is expired."},
      {"https://download.test:8444/", "Certificate is unauthorized by the CA."},
      {"https://other.test/testfile1mb.bin", "Certificate identity mismatch (not valid for other.test)."},
  };
  for (const auto& C : Cases)
  {
    const std::string Out = Worker(C.URL);
    EXPECT_NE(Out.find("The following error occured: SSL connect failed\n"
                       "The SSL certificate check has failed: " +
                       C.Text + "\n"),
              std::string::npos)
        << C.URL << "\n"
        << Out;
  }
}

TEST_F(AjaxDownloadInSandbox, AHostileEdgeAddressRunsNoShell)
{
  std::filesystem::remove("pwned");
  std::filesystem::remove("pwned2");
  TTracerouteOnlyRunner Runner;
  TPublishGuard<TSystemCommandRunner> Published(ProcessCommandRunner(), &Runner);
  Listen();
  auto Thread = std::make_unique<TAjaxConfigToolDownloadTestThread>(
      F.Bus, SandboxInstance, TClockSource::Real(), F.Environment.Resolve);
  Thread->StartDiagnostics("http://download.test:8080/gappy", "", Interface);
  EXPECT_TRUE(F.Threads.Start("S1", std::move(Thread)));
  EXPECT_TRUE(test::AllWorkersEnded(F.Threads, 120));
  const std::string Out = Pushed();
  std::cout << Out;
  // tun0 is missing in the sandbox; the link's side is the WAN here.
  EXPECT_NE(Out.find("| [ERROR] Error while trying to download: Unable to bind to IP/interface\n"
                     "Testing WAN interface performance...\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("  | CDN Server IP: 1.2.3.4;touch pwned\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("| We are seeing packet loss or drop-outs.\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("| Trying to do a traceroute to the download server " + Server + "...\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("End of test.\n[closed] Test finished.\n"), std::string::npos) << Out;
  EXPECT_EQ(Runner.Started(),
            (std::vector<std::vector<std::string>>{{"traceroute", "-i", Interface, "-I", "--", Server}}));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

// One download by the browser tool's worker for bench/downloadtest.sh: its
// lines, then the processor time of the whole process meanwhile (the worker
// thread and the bus it pushes to).
TEST_F(AjaxDownloadInSandbox, BenchDownload)
{
  const std::string URL = SandboxSetting("CORVALIN_SANDBOX_DOWNLOAD_URL");
  if (URL.empty())
    GTEST_SKIP() << "run by bench/downloadtest.sh";
  const auto Seconds = []
  {
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
  };
  const double Before = Seconds();
  const std::string Out = Worker(URL);
  std::cout << Out << "cpu-seconds: " << Seconds() - Before << "\n" << std::flush;
  EXPECT_NE(Out.find("Download finished:\n"), std::string::npos) << Out;
}

} // namespace
} // namespace corvalin
