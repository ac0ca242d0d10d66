/*
 * Carries the download test from parsed options to streamed output. Run turns the options into a
 * URL, opens the reply stream, has RunDownloadTest fetch and measure, then closes the stream.
 * Errors found before the stream opens go out as error replies, later ones as text inside it. The
 * foundation code does the connecting and timing and reports back through TDisplay, a thin adapter
 * onto the tool's own output calls. RunDownloadTest and Measure leave their result in FAborted and
 * FTotal for the accessors.
 */
#include "cli/clidownloadtest.h"

#include "appliance/routerlansettings.h"
#include "cli/cliconfig.h"
#include "cli/clitypes.h"
#include "foundation/httpheaderlines.h"
#include "foundation/httpstreaming.h"
#include "foundation/log.h"

#include <algorithm>
#include <vector>

namespace corvalin
{

std::unique_ptr<TArgumentParser> DownloadToolParser()
{
  auto Parser = std::make_unique<TArgumentParser>("Usage: download [options] [url]");
  Parser->AddArgument("-h", "help", "Prints this help text", false);
  Parser->AddArgument("-cdn", "cdn", "do a 10M test download from the CDN", false);
  // "cdn" and "size" are the keys by which ChooseDownloadURL asks for these options, not the
  // dashed spellings; a key renamed here must be renamed there too.
  Parser->AddArgument("-cdnsize", "size", "do a test download of given size from the CDN", true);
  return Parser;
}

namespace
{

// Prefix in lower case.
bool StartsWithNoCase(const std::string& Text, std::string_view Prefix)
{
  // substr clamps to the text's length, so a text shorter than the prefix ("http") compares
  // unequal instead of throwing.
  return LowerCaseASCII(std::string_view(Text).substr(0, Prefix.size())) == Prefix;
}

// 0 for a size the table does not know.
int32_t CDNSizeMegabytes(const std::string& Text)
{
  const std::string Size = LowerCaseASCII(Text);
  // Entries must be in lower case, as the text is folded before the comparison: "10MB" becomes
  // "10mb" and gives 10. Sizes count in decimal, so 1g is 1000 and not 1024.
  static const struct
  {
    const char* Text;
    int32_t Megabytes;
  } Table[] = {{"1m", 1},      {"1mb", 1},      {"10m", 10},      {"10mb", 10}, {"100m", 100},
               {"100mb", 100}, {"1000m", 1000}, {"1000mb", 1000}, {"1g", 1000}, {"1gb", 1000}};
  for (const auto& Entry : Table)
    if (Size == Entry.Text)
      return Entry.Megabytes;
  return 0;
}

} // namespace

int32_t ChooseDownloadURL(const TParseResult& Result, const std::string& Server, std::string& URL)
{
  // Emptiness at the end decides between success and crUnknownError, so a value left by the caller
  // must not survive.
  URL.clear();
  const int32_t Count = Result.Parameters.GetCount();
  if (Count == 0)
  {
    // The plain option is tested first: given together with a size, it wins and the size is not
    // looked at.
    if (Result.Has("cdn"))
      URL = CDNDownloadURL(Server, 10);
    else if (!Result.Has("size"))
      return crParameterInvalid;
    else if (const int32_t Megabytes = CDNSizeMegabytes(Result.Value("size")))
      URL = CDNDownloadURL(Server, Megabytes);
  }
  else
  {
    // An address stands alone: combined with a CDN option or a second address it is misuse.
    if (Result.Has("cdn") || Result.Has("size") || Count > 1)
      return crParameterInvalid;
    const std::string Parameter = Result.Parameters.Get(0);
    if (!StartsWithNoCase(Parameter, "http://") && !StartsWithNoCase(Parameter, "https://"))
      return crParameterInvalid;
    URL = Parameter;
  }
  // A size such as 5M gives 0 megabytes, leaves URL empty and is answered here as crUnknownError.
  return URL.empty() ? crUnknownError : 0;
}

TCLIConfigDownloadTestTool::TCLIConfigDownloadTestTool(TCLIConfigThread& Session, std::string ObjectPath,
                                                       const std::string& Arguments,
                                                       TCLIToolEnvironment Environment)
    : TCLIConfigTool(Session, std::move(ObjectPath), Arguments, DownloadToolParser(), "-h",
                     std::move(Environment))
{
}

std::vector<std::string> TCLIConfigDownloadTestTool::Usage() const
{
  std::vector<std::string> Lines = TCLIConfigTool::Usage();
  // The examples follow the base class's lines, which stay first.
  Lines.insert(Lines.end(),
               {"", "Examples:", "  tool download -cdn", "  tool download -cdnsize 10M",
                "  tool download http://downloads.example.com/testfile10mb.bin", "",
                "CDN means the Corvalin Content Delivery Network, which has servers", "deployed worldwide.",
                "", "Possible size values for CDN downloads are: 1M, 10M, 100M or 1G",
                "Meaning transfer sizes from 1 megabyte to 1 gigabyte, respectively.", ""});
  return Lines;
}

void TCLIConfigDownloadTestTool::Run()
{
  // Must come before ParseResult() is dereferenced below.
  if (ArgumentsInvalid())
    return SendError(crParameterInvalid);
  const TParseResult& Result = *ParseResult();
  if (Result.Has("help"))
    return SendLines("Help", Usage());
  std::string URL;
  const std::string& Server = Site().DownloadServer;
  // "none" takes the place of an empty server name so that the options are judged alike with or
  // without a server. A URL built from it is never fetched: the check further down writes an error
  // instead.
  if (const int32_t Error = ChooseDownloadURL(Result, Server.empty() ? "none" : Server, URL))
    return SendError(Error);
  // From here on the reply is a stream: a failure has to be written into it, and control has to
  // reach EndStream, so nothing below returns early.
  if (!Site().Label.empty())
  {
    Log(lsInformational, "Test download via " + Site().Label);
    StartStream("Test Download via " + Site().Label);
  }
  else
    StartStream("Test Download");
  // A test file needs the server the administrator chose; none is built in.
  if (Result.Parameters.GetCount() == 0 && Server.empty())
    WriteError(NoTestDownloadServerText);
  else
    RunDownloadTest(URL, Site().Interface);
  EndStream();
}

// The terminal of the session: the marks as they come, errors and labels in
// the command line's forms, Ctrl-C or the session's end as the user's abort,
// the stall and test time limits of the environment.
class TCLIConfigDownloadTestTool::TDisplay : public TDownloadDisplay
{
public:
  TDisplay(TCLIConfigDownloadTestTool& Tool, const TCLIToolEnvironment& Environment)
      : FTool(Tool), FEnvironment(Environment)
  {
  }
  // The result is true whatever became of the write; the session's end is noticed through
  // UserAborted.
  bool Text(std::string_view Text) override
  {
    FTool.SendRaw(std::string(Text));
    return true;
  }
  bool Line(std::string_view Text) override
  {
    FTool.WriteLine(std::string(Text));
    return true;
  }
  void Error(std::string_view Text) override { FTool.WriteError(std::string(Text)); }
  void Label(std::string_view Text) override { FTool.WriteLabel(std::string(Text)); }
  bool UserAborted() override { return FTool.UserAborted() || FTool.SessionEnding(); }
  std::string SlotStopReason(int64_t ElapsedMs, int64_t SinceDataMs) override
  {
    // The stall is tested first, so its text is the one shown when both limits have passed. With a
    // limit of 10000, silence of exactly 10000 ms already stops the run and reads "10 s". An empty
    // text lets the run go on.
    if (SinceDataMs >= FEnvironment.StallLimitMs)
      return "Download stopped: the server sent nothing for " +
             std::to_string(FEnvironment.StallLimitMs / 1000) + " s.";
    if (ElapsedMs >= FEnvironment.MaxDurationMs)
      return "Download stopped after the longest test time of " +
             std::to_string(FEnvironment.MaxDurationMs / 1000) + " s.";
    return {};
  }

private:
  // Both references are borrowed. Each display lives on the stack of a method of this same tool,
  // so it cannot outlast it.
  TCLIConfigDownloadTestTool& FTool;
  const TCLIToolEnvironment& FEnvironment;
};

void TCLIConfigDownloadTestTool::RunDownloadTest(const std::string& URL, const std::string& Interface)
{
  THTTPStreamer Streamer(Environment().ValidateCertificates, Environment().Resolve);
  Log(lsInformational, "[SSHCLI] Attempting test download from: " + ShownServerText(URL));
  TDisplay Display(*this, Environment());
  TDownloadTestRequest Request;
  Request.URL = URL;
  Request.Bind = Interface;
  Request.ConnectTimeoutMs = Environment().ConnectTimeoutMs;
  // The namespace is spelled out because the plain name would find this member function, which
  // hides the free one.
  const TDownloadTestOutcome Outcome =
      corvalin::RunDownloadTest(Streamer, Request, Display, *Environment().Clock);
  if (Outcome.State != crConnected)
    Log(lsInformational,
        "[SSHCLI] Download failed with error: " + std::string(HTTPConnectResultText(Outcome.State)));
  // Logged after the run whatever its outcome, so redirects that led to a failure show up as well.
  for (const std::string& Redirect : Streamer.Redirects())
    Log(lsInformational, "[SSHCLI] Download redirected to: " + ShownServerText(Redirect));
  // Without a measured body FAborted and FTotal keep the values of the run before.
  if (Outcome.Measured)
  {
    FAborted = Outcome.Result.UserAborted;
    FTotal = Outcome.Result.Total;
    Log(lsInformational, FAborted ? "[SSHCLI] Test download aborted." : "[SSHCLI] Test download finished.");
  }
}

// Measures a body the caller has already opened, with the same display as RunDownloadTest but
// without its connecting and redirect logging.
void TCLIConfigDownloadTestTool::Measure(TDownloadBody& Body, int64_t ContentLength)
{
  TDisplay Display(*this, Environment());
  TDownloadMeasurementOptions Options;
  Options.ContentLength = ContentLength;
  const TDownloadMeasurementResult Result =
      TDownloadMeasurement(Display, *Environment().Clock).Run(Body, Options);
  FAborted = Result.UserAborted;
  FTotal = Result.Total;
  Log(lsInformational, FAborted ? "[SSHCLI] Test download aborted." : "[SSHCLI] Test download finished.");
}

} // namespace corvalin
