/*
 * Holds one uploaded file for a web tool and cleans up after it. Receive first drops an earlier
 * upload, then takes the new one; ReadAll copies it into memory, and Release, also run by the
 * destructor, closes the stream before deleting its file. Stream exceptions are logged and become
 * a false result.
 */
#include "webui/toolupload.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "httpserver/httpconnection.h"

#include <unistd.h>

#include <exception>

namespace corvalin
{

TToolUpload::~TToolUpload()
{
  Release();
}

void TToolUpload::Release()
{
  FStream.reset();
  if (!FFileName.empty())
    ::unlink(FFileName.c_str());
  FFileName.clear();
}

bool TToolUpload::Receive(THTTPConnection& Request, const std::string& Directory, int64_t MaxLength,
                          int32_t MemoryLimitMB)
{
  Release();
  FAnswered = false;
  FStream = Request.ReceiveUploadStream(Directory, MaxLength, FFileName, MemoryLimitMB);
  if (!FStream)
  {
    // True means an answer was already settled or begun, so the caller must not send a second one.
    FAnswered = Request.BodyErrorStatus() != 0 || Request.HeadSent();
    return false;
  }
  try
  {
    const int64_t Size = FStream->Size();
    if (Size <= 0 || Size > MaxLength)
    {
      Release();
      return false;
    }
    FStream->Seek(0, soBeginning);
    return true;
  }
  catch (const std::exception& E)
  {
    LogInternalException("E07A3C5D19B2846F", E);
    Release();
    return false;
  }
}

bool TToolUpload::ReadAll(std::string& Data)
{
  Data.clear();
  if (!FStream)
    return false;
  try
  {
    Data.resize(static_cast<size_t>(FStream->Size()));
    // Starts from the beginning wherever earlier use of Stream() left the position.
    FStream->Seek(0, soBeginning);
    FStream->ReadBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    return true;
  }
  catch (const std::exception& E)
  {
    LogInternalException("3F9D1B60C2E7A485", E);
    Data.clear();
    return false;
  }
}

std::string PrintableForLog(std::string_view Text)
{
  std::string Shown;
  for (char C : Text.substr(0, 255))
    Shown.push_back(C >= 0x20 && C < 0x7F ? C : '?');
  return Shown;
}

std::string WebToolAuditPrefix(std::string_view User, const THTTPConnection& Request)
{
  return "[WEBCONFIG] [" + PrintableForLog(User) + "@" + AddressToStr(Request.PeerAddress()) + "] ";
}

} // namespace corvalin
