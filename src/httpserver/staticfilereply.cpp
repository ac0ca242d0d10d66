/*
 * Decides how a request for a virtual host's files is answered and later sends that answer.
 * ServeStaticFile looks in the host's caches, then on disk, and leaves its decision in the
 * connection as reply kind, status, header fields and a cached file or open stream.
 * SendStaticReply must run after it, since it picks the sender from that reply kind. Both senders
 * first ask RequestNotModified, which compares the request with the Last-Modified and ETag fields
 * stored while deciding.
 */
#include "httpserver/staticfilereply.h"

#include "config/configtext.h"
#include "foundation/datetime.h"
#include "foundation/datetimetext.h"
#include "foundation/httpheaderlines.h"
#include "foundation/log.h"
#include "foundation/streams.h"
#include "foundation/urlencoding.h"
#include "httpserver/cachedfiles.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"
#include "httpserver/mimetypes.h"
#include "httpserver/requesthead.h"
#include "httpserver/virtualhosts.h"
#include "httpserver/webrootfile.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

constexpr std::string_view IndexFile = "index.html";
// 7 * 1440 = 10080 minutes, the same span as the max-age of 604800 seconds in
// SetCachedFileHeaders; change both together.
constexpr int32_t MinutesPerWeek = 7 * 1440;

std::string Expiry(int32_t Minutes)
{
  return DateTimeToRFC1123Str(IncMinutes(NowUTC(), Minutes));
}

// The static cache wins when both caches hold the name. A host may lack either cache, and null
// means that neither has the file.
const TCachedHTTPFile* FindCached(const THTTPVirtualHost& Host, const std::string& Name)
{
  const TCachedHTTPFile* File = Host.StaticFiles() != nullptr ? Host.StaticFiles()->FindFile(Name) : nullptr;
  if (File == nullptr && Host.DynamicFiles() != nullptr)
    File = Host.DynamicFiles()->FindFile(Name);
  return File;
}

// The received path with the index file's name after it; redirects name
// what the client sent (already checked), never the decoded text.
std::string IndexTarget(const std::string& Path)
{
  // "/docs" and "/docs/" both become "/docs/index.html", so the slash is never doubled.
  return Path + (Path.ends_with('/') ? "" : "/") + std::string(IndexFile);
}

// The disk file of Host's web root for the request, or its directory's
// index file; false when the reply was decided otherwise (redirect, 404).
bool OpenDiskFile(THTTPConnection& Connection, const THTTPVirtualHost& Host, const std::string& Decoded,
                  TUniqueDescriptor& Descriptor, struct stat& Status, std::string& FileName)
{
  FileName = Decoded;
  TWebRootEntry Kind = OpenBelowWebRoot(Host.WebRootDescriptor(), Decoded, Descriptor, Status);
  // A file asked for with a trailing slash is not served under that name; it takes the same path
  // as a directory, and only the index file lookup below can still succeed.
  if (Kind == weDirectory || (Kind == weFile && Decoded.ends_with('/')))
  {
    FileName = Decoded + "/" + std::string(IndexFile);
    Kind = OpenBelowWebRoot(Host.WebRootDescriptor(), FileName, Descriptor, Status);
    // The redirect waits until the index file has been opened, so a directory without one gets 404
    // and not a redirect to a missing page.
    if (Kind == weFile && Host.RedirectToIndexFile())
    {
      RedirectTo(Connection, IndexTarget(Connection.Path()));
      return false;
    }
  }
  if (Kind != weFile)
  {
    Connection.SetStatus(404);
    return false;
  }
  return true;
}

void OpenDiskReply(THTTPConnection& Connection, const THTTPVirtualHost& Host, const std::string& Decoded)
{
  TUniqueDescriptor Descriptor;
  struct stat Status
  {
  };
  std::string FileName;
  if (!OpenDiskFile(Connection, Host, Decoded, Descriptor, Status, FileName))
    return;
  try
  {
    // The stream takes over the descriptor. It stays local until all fields are set, so an
    // exception on the way closes the file by itself.
    auto Stream = std::make_unique<TFileStream>(std::move(Descriptor));
    TEntityHeader& Entity = Connection.ResponseEntity();
    Entity.Set(efLastModified, DateTimeToRFC1123Str(UnixToUTCDateTime(Status.st_mtim)));
    Entity.Set(efExpires, Expiry(10));
    // The extension comes from FileName, not from the requested path, so a directory answered with
    // its index file gets the type of "index.html".
    const std::string Extension = LowerCaseASCII(FileExtension(FileName));
    const std::string Type = Extension.empty() ? std::string() : GetMimeTypes().LookupType(Extension);
    // The charset is detected by examining the stream itself; SendFileStreamReply seeks back to
    // the start before it sends. Without a known type no charset is looked for.
    Entity.Set(efContentType, Type.empty() ? std::string("application/octet-stream")
                                           : Type + CharsetSuffix(DetectStreamCharset(*Stream)));
    Connection.SetFileStream(std::move(Stream));
  }
  catch (const std::exception& Error)
  {
    LogFmt(lsError, "[HTTP] Cannot serve ", FileName, ": ", Error.what());
    Connection.SetFileStream(nullptr);
    Connection.SetStatus(500);
  }
}

} // namespace

bool IsWebSocketUpgrade(THTTPConnection& Connection)
{
  const TGeneralHeader& General = Connection.RequestGeneral();
  return Connection.Method() == "GET" && HeaderListHas(General.Get(gfConnection), "upgrade") &&
         configtext::SameText(General.Get(gfUpgrade), "websocket") &&
         !General.Get(gfSecWebSocketKey).empty() && General.Get(gfSecWebSocketVersion) == "13";
}

void RedirectTo(THTTPConnection& Connection, const std::string& Target)
{
  // Target goes out as given, so callers pass a path that is still URL-encoded.
  Connection.Response().Set(sfLocation, Target);
  Connection.SetReplyKind(rkStatusOnly);
  Connection.SetStatus(302);
}

void ServeStaticFile(THTTPConnection& Connection, const THTTPVirtualHost& Host)
{
  if (IsWebSocketUpgrade(Connection))
  {
    Connection.SetReplyKind(rkWebsocket);
    Connection.SetStatus(200);
    return;
  }
  Connection.SetFileStream(nullptr);
  Connection.SetCachedFile(nullptr);
  // Disk file with status 200 is the starting assumption; the branches below replace kind or
  // status where the decision differs.
  Connection.SetReplyKind(rkFileFromDisk);
  Connection.SetStatus(200);
  const std::string& Path = Connection.Path();
  // Lookups use the decoded path, redirects the received one: "/a%20b" is searched as "/a b" but
  // redirected to "/a%20b/index.html".
  const std::string Decoded = URLDecode(Path);
  const TCachedHTTPFile* File = FindCached(Host, Decoded);
  if (File == nullptr && !Path.empty())
  {
    // "/", "/dir/" and "/dir" all find the index file of their directory.
    File = FindCached(Host, Decoded + (Decoded.ends_with('/') ? "" : "/") + std::string(IndexFile));
    if (File != nullptr && Host.RedirectToIndexFile())
    {
      RedirectTo(Connection, IndexTarget(Path));
      return;
    }
  }
  if (File != nullptr)
  {
    Connection.SetReplyKind(rkCachedFile);
    Connection.SetCachedFile(File);
    // The fields must be set while deciding, because SendCachedFile compares the request with them
    // before it sends anything.
    SetCachedFileHeaders(Connection, *File);
    return;
  }
  if (!Host.ServeFromDisk())
  {
    Connection.SetStatus(404);
    return;
  }
  OpenDiskReply(Connection, Host, Decoded);
}

void SetCachedFileHeaders(THTTPConnection& Connection, const TCachedHTTPFile& File)
{
  bool Gzip = Connection.AcceptsGzip();
  int64_t Size = 0;
  const uint8_t* Data = nullptr;
  // The encoding and tag below use Gzip as it stands after this call, together with the content
  // chosen here.
  File.GetContent(Gzip, Size, Data);
  TEntityHeader& Entity = Connection.ResponseEntity();
  const bool Text = TMimeTypes::IsTextType(File.MimeType());
  Entity.Set(efCacheControl, Text ? "no-cache, no-store, must-revalidate" : "private, max-age=604800");
  Entity.Set(efExpires, Expiry(Text ? 120 : MinutesPerWeek));
  Entity.Set(efLastModified, DateTimeToRFC1123Str(File.Modified()));
  Entity.Set(efContentType,
             File.MimeType().empty() ? std::string("application/octet-stream") : File.ContentTypeHeader());
  Connection.Response().Set(sfVary, "Accept-Encoding");
  Entity.Set(efContentEncoding, Gzip ? "gzip" : "");
  // A tag abc is sent as "abc" for the plain copy and "abc-gzip" for the compressed one, quotes
  // included, so a client holding one copy gets no 304 for the other.
  Entity.Set(efETag, "\"" + File.ETag() + (Gzip ? "-gzip\"" : "\""));
}

// W/"abc" becomes "abc", with the quotes kept because the stored ETag has them too. The tags are
// views, so the text behind Field must outlive the result.
std::vector<std::string_view> EntityTagList(std::string_view Field)
{
  std::vector<std::string_view> Tags = HeaderListItems(Field);
  for (std::string_view& Tag : Tags)
    if (Tag.starts_with("W/"))
      Tag.remove_prefix(2);
  return Tags;
}

bool RequestNotModified(THTTPConnection& Connection)
{
  const std::string& Since = Connection.Request().Get(rfIfModifiedSince);
  // If-Modified-Since decides alone when present. The dates are compared as text, so a later date
  // than the file's does not match either.
  if (!Since.empty())
    return Since == Connection.ResponseEntity().Get(efLastModified);
  const std::string& NoneMatch = Connection.Request().Get(rfIfNoneMatch);
  const std::string& Tag = Connection.ResponseEntity().Get(efETag);
  // Without a tag, as for disk files, not even "*" gives a 304.
  if (NoneMatch.empty() || Tag.empty())
    return false;
  for (const std::string_view Candidate : EntityTagList(NoneMatch))
    if (Candidate == "*" || Candidate == Tag)
      return true;
  return false;
}

bool SendCachedFile(THTTPConnection& Connection, bool SendBody)
{
  const TCachedHTTPFile* File = Connection.CachedFile();
  if (File == nullptr)
    return Connection.SendError("", 404);
  if (RequestNotModified(Connection))
    return Connection.SendErrorPage("", 304, true, false);
  bool Gzip = Connection.AcceptsGzip();
  int64_t Size = 0;
  const uint8_t* Data = nullptr;
  // Asks with the same Accept-Encoding answer as SetCachedFileHeaders, so that length and body
  // belong to the copy the header fields describe.
  File->GetContent(Gzip, Size, Data);
  Connection.ResponseEntity().Set(efContentLength, std::to_string(Size));
  if (!Connection.SendHeaders())
    return false;
  if (!SendBody)
    return true;
  // 150000 bytes go out as pieces of 65536, 65536 and 18928; an empty file sends none.
  for (int64_t Done = 0; Done < Size; Done += CachedFilePiece)
  {
    const int64_t Piece = std::min(CachedFilePiece, Size - Done);
    if (!Connection.SendBody(Data + Done, Piece))
    {
      LogFmt(lsCritical, File->Name(), " ", Piece, " <> ", int64_t{0});
      return false;
    }
  }
  return true;
}

bool SendFileStreamReply(THTTPConnection& Connection, std::vector<char>& Buffer)
{
  TStream* Stream = Connection.FileStream();
  if (Stream == nullptr)
  {
    LogInternalError("2389A2323B238ACE", "Filestream not assigned");
    return Connection.SendError("", 500);
  }
  if (RequestNotModified(Connection))
    return Connection.SendErrorPage("", 304, true, false);
  try
  {
    const int64_t Size = Stream->Size();
    // Charset detection may have moved the position, and the body must start at the first byte.
    Stream->Seek(0, soBeginning);
    Connection.ResponseEntity().Set(efContentLength, std::to_string(Size));
    if (!Connection.SendHeaders())
      return false;
    if (Connection.Method() != "GET" && Connection.Method() != "POST")
      return true;
    // The buffer is kept by the caller and only grows here. A file of 1000000 bytes needs 524288
    // and goes out in at least two reads; an empty file needs nothing and skips the loop.
    const size_t Wanted = static_cast<size_t>(std::min<int64_t>(Size, MaxFileStreamBuffer));
    if (Buffer.size() < Wanted)
      Buffer.resize(Wanted);
    for (int64_t Sent = 0; Sent < Size;)
    {
      const int64_t Got = Stream->Read(Buffer.data(), std::min<int64_t>(Size - Sent, Buffer.size()));
      if (Got <= 0 || !Connection.SendBody(Buffer.data(), Got))
      {
        // The length is out already: only the end of the connection tells
        // the client the reply is short.
        Connection.SetConnectionMode(cmClose);
        return false;
      }
      Sent += Got;
    }
    return true;
  }
  catch (const std::exception& Error)
  {
    LogFmt(lsError, "An internal error occured inside the webserver during file transfer ", Error.what());
    // The head may have been sent before the exception, so no error page can follow; closing the
    // connection ends the reply.
    Connection.SetConnectionMode(cmClose);
    return false;
  }
}

bool SendStaticReply(THTTPConnection& Connection, std::vector<char>& Buffer)
{
  switch (Connection.ReplyKind())
  {
  case rkCachedFile:
    return SendCachedFile(Connection, Connection.Method() != "HEAD");
  case rkFileFromDisk:
    return SendFileStreamReply(Connection, Buffer);
  case rkStatusOnly:
    return Connection.SendErrorPage("", Connection.Status(), true, false);
  default:
    // A status below 400 cannot stand for an error, so a websocket decision (status 200) that
    // arrives here is answered with 404.
    return Connection.SendError("", Connection.Status() >= 400 ? Connection.Status() : 404);
  }
}

} // namespace corvalin
