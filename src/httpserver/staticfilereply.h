// The replies of requests no module takes: a file of the virtual host's web
// root, from its static or dynamic cache or, when the host serves from disk,
// read through the web root's descriptor (never outside it). Also spots
// websocket upgrade requests. ServeStaticFile only decides (reply kind,
// status, fields); SendStaticReply sends what was decided.
//
// Caching: cached text files must be revalidated, other cached files are
// kept for 7 days; every cached reply carries the content's MD5 as entity
// tag ("-gzip" appended for the compressed copy, with "Vary:
// Accept-Encoding"). A request that repeats the Last-Modified text exactly,
// or (without If-Modified-Since) names the current tag or "*" in its
// If-None-Match list, gets 304 without a body. Disk files carry no tag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TCachedHTTPFile;
class THTTPConnection;
class THTTPVirtualHost;

// A disk file is copied to the socket through the connection's buffer,
// grown up to this.
constexpr size_t MaxFileStreamBuffer = 524288;
// Pieces of a cached file's content written at once.
constexpr int64_t CachedFilePiece = 65536;

// GET with "Connection" holding "upgrade", "Upgrade: websocket", a key and
// version 13.
bool IsWebSocketUpgrade(THTTPConnection& Connection);

// Decides the reply of a request for Host's files: websocket, cached file,
// file from disk (opened), a redirect to an index file, or an error page
// (404, 500). Sends nothing.
void ServeStaticFile(THTTPConnection& Connection, const THTTPVirtualHost& Host);

// "Location" Target, status 302, head only.
void RedirectTo(THTTPConnection& Connection, const std::string& Target);

// Caching fields, type, "Vary" and tag of a cached file.
void SetCachedFileHeaders(THTTPConnection& Connection, const TCachedHTTPFile& File);

// Whether the request's conditional fields match the reply's Last-Modified
// or ETag (compared as text).
bool RequestNotModified(THTTPConnection& Connection);

// 304, or the cached file's content in 64 KiB pieces (only the head when
// SendBody is false).
bool SendCachedFile(THTTPConnection& Connection, bool SendBody);

// 304, or the opened disk file through Buffer (grown to the file's size, at
// most MaxFileStreamBuffer); a file that ends early closes the connection.
bool SendFileStreamReply(THTTPConnection& Connection, std::vector<char>& Buffer);

// Sends the reply ServeStaticFile decided (cached file, disk file, status
// only, error page); HEAD gets the head only.
bool SendStaticReply(THTTPConnection& Connection, std::vector<char>& Buffer);

// Quoted entity tags of an If-None-Match list ("W/" prefixes dropped);
// "*" stays "*".
std::vector<std::string_view> EntityTagList(std::string_view Field);

} // namespace corvalin
