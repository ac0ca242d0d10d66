// One HTTP/1.1 GET or POST over a fresh IPv4 connection, plain or TLS with the
// server's certificate checked, with up to five 301/302 redirects followed.
// It blocks the calling thread for the exchange and keeps nothing between
// calls; the traffic accounting posts its reports with it.
//
// One pass (connect, request, response) is bounded by SendHTTPRequestTimeMs,
// a response body by MaxHTTPRequestBodySize.
#pragma once

#include "foundation/hostresolve.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

constexpr int32_t MaxHTTPRequestRedirects = 5;
constexpr int64_t SendHTTPRequestTimeMs = 120000;
constexpr size_t MaxHTTPRequestBodySize = 16u * 1024 * 1024;

// Gets each body line with its line end, and at the end an empty text.
using THTTPLineCallback = std::function<void(const std::string& Line)>;

// Method 1 is POST with Body as the request body (the caller adds its
// Content-Length header); any other value is GET. URL becomes the last URL
// requested. StatusLine is the status line without its first word;
// ResponseHeaders the trimmed header lines of the last response; Body its
// body (with a length or chunked; empty otherwise), unless a LineCallback
// takes the lines instead. Device binds the socket to that interface and its
// IPv4 address. A POST that is redirected sends its own body again, and a
// checked HTTPS request does not follow a redirect to plain HTTP.
// True with ErrorText empty when the exchange completed, whatever the status
// code; otherwise false and one of "Missing URL", "Invalid URL", "Unsupported
// protocol", "Failed to initialize Socket, error #<errno>", "Unable to bind to
// local address", "Unable to resolve <host>", "Unable to connect to remote
// server", "SSL negotiation failed[: <reasons>]", "Unable to talk to remote
// server".
bool SendHTTPRequest(std::string& ErrorText, int32_t Method, std::string& URL, std::string& StatusLine,
                     const std::vector<std::string>* RequestHeaders,
                     std::vector<std::string>& ResponseHeaders, std::string& Body, std::string_view Device,
                     bool ValidateCertificate, const THostResolveCallback& ResolveCallback = nullptr,
                     const THTTPLineCallback& LineCallback = nullptr);

} // namespace corvalin
