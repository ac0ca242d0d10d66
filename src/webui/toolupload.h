// The file of a tool's multipart upload, taken from the request: in memory
// while it is small, else streamed into a file of the upload folder that is
// removed however the request ends. Shared by the backup and firmware tools
// of both configurators.
#pragma once

#include "foundation/streams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

class THTTPConnection;

class TToolUpload
{
public:
  TToolUpload() = default;
  ~TToolUpload();
  TToolUpload(const TToolUpload&) = delete;
  TToolUpload& operator=(const TToolUpload&) = delete;

  // Takes the request's file part: false without one, an empty one, one
  // beyond MaxLength or a broken body (Answered() then says whether the web
  // server already answered the exchange, as for 413).
  bool Receive(THTTPConnection& Request, const std::string& Directory, int64_t MaxLength,
               int32_t MemoryLimitMB);
  bool Answered() const { return FAnswered; }
  // The file, positioned at its start; none before a successful Receive.
  TStream* Stream() const { return FStream.get(); }
  int64_t Size() const { return FStream ? FStream->Size() : 0; }
  // The whole file; false when it cannot be read.
  bool ReadAll(std::string& Data);
  // The temporary file's name (empty while the file is in memory).
  const std::string& FileName() const { return FFileName; }
  // The stream closed and the temporary file removed at once.
  void Release();

private:
  std::unique_ptr<TStream> FStream;
  std::string FFileName;
  bool FAnswered = false;
};

// The audit prefix of a web tool's log lines: "[WEBCONFIG] [user@address] ",
// the user's name as printable ASCII.
std::string WebToolAuditPrefix(std::string_view User, const THTTPConnection& Request);
// A name from outside as the log shows it: printable ASCII, at most 255.
std::string PrintableForLog(std::string_view Text);

} // namespace corvalin
