// A tool's multipart upload as a browser posts it, read from memory: form
// fields in order, then (unless none) the file part; what the tool sends back
// collects in Stream.Output().
#pragma once

#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

// Joins the parts with the fixed boundary B0undary, which must match the one Head declares. Names
// and values go in unescaped, so a quote in a name or a boundary line in a value would break the
// framing.
inline std::string MultipartBody(const std::vector<std::pair<std::string, std::string>>& Fields,
                                 const std::optional<std::string>& File, const std::string& FileName)
{
  std::string Body;
  for (const auto& [Name, Value] : Fields)
    Body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + Name + "\"\r\n\r\n" + Value + "\r\n";
  // An empty string still makes a file part, with no content; only nullopt leaves the part out.
  if (File)
    Body += "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + FileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *File + "\r\n";
  return Body + "--B0undary--\r\n";
}

struct TMultipartRequest
{
  TMultipartRequest(const std::string& Query, const std::vector<std::pair<std::string, std::string>>& Fields,
                    const std::optional<std::string>& File, const std::string& FileName = "old.bin")
      : Stream(Head(Query, MultipartBody(Fields, File, FileName))), Connection(Stream, nullptr)
  {
    // Comes first because the next call parses the target taken from the received head.
    Connection.ReceiveHead(1000);
    Connection.ParseRequestURI(false, "box.example", Connection.Target(), "/srv/www");
  }

  static std::string Head(const std::string& Query, const std::string& Body)
  {
    // Query is inserted as is, so callers encode it themselves. Content-Length counts the body
    // alone: without fields or file that is the closing delimiter, 14 bytes.
    return "POST /exec?" + Query +
           " HTTP/1.1\r\nHost: box.example\r\nContent-Type: multipart/form-data; boundary=B0undary\r\n"
           "Content-Length: " +
           std::to_string(Body.size()) + "\r\n\r\n" + Body;
  }

  // Declared before Connection, whose constructor takes it, since members are initialised in
  // declaration order.
  TStringByteStream Stream;
  THTTPConnection Connection;
};

} // namespace corvalin::test
