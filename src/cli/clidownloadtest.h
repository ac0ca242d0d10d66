// The download test of the command line: fetches a file by HTTP or HTTPS
// (a test file of the maker's test-download server, or any address the user
// gives) through the tool's site (tun0 on the LAN settings object) and shows
// one line per second: a bracket of twenty marks, one per 50 ms slot ("O"
// when the slot received data, "." when not), the rate of that second and
// the connection's receive round-trip time; then a summary.
//
// The run ends when the body is complete or the server closes, on Ctrl-C or
// the session's end, when the appliance falls more than 2 s behind the
// measuring plan (its own load would distort the figures), when the server
// sends nothing for the stall limit, or after the longest test time. Memory
// stays bounded whatever the server sends: one reused read buffer, and every
// text of the server's is cut and freed of control characters before the
// user's terminal sees it.
#pragma once

#include "cli/cliconfigtools.h"
#include "foundation/downloadmeasurement.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

std::unique_ptr<TArgumentParser> DownloadToolParser();
// The URL of the options (a test file on Server, or the address given), or
// the error the tool answers (132 misuse, 133 an unknown test file size); 0
// when URL was set.
int32_t ChooseDownloadURL(const TParseResult& Result, const std::string& Server, std::string& URL);

class TCLIConfigDownloadTestTool : public TCLIConfigTool
{
public:
  TCLIConfigDownloadTestTool(TCLIConfigThread& Session, std::string ObjectPath, const std::string& Arguments,
                             TCLIToolEnvironment Environment);
  void Run() override;
  std::vector<std::string> Usage() const override;

  // Connects, shows the response and measures its body.
  void RunDownloadTest(const std::string& URL, const std::string& Interface);
  // The intervals and the summary; ContentLength 0 when unknown.
  void Measure(TDownloadBody& Body, int64_t ContentLength);
  // Whether the last measurement ended by the user's abort.
  bool Aborted() const { return FAborted; }
  int64_t TotalBytes() const { return FTotal; }

private:
  class TDisplay;
  friend class TDisplay;

  bool FAborted = false;
  int64_t FTotal = 0;
};

} // namespace corvalin
