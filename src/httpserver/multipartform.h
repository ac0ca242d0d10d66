// Reads a multipart/form-data body up to its first file part: the text
// fields before it become parameters, and the reader stops where the file's
// content begins (the upload then streams from there). The body may arrive
// in pieces: each Parse call goes on from where the last one stopped.
//
// States:
//   msPreamble   looking for the first delimiter ("--" boundary)
//   msAfterDelimiter  "--" (the closing delimiter) or CR LF must follow,
//               blanks allowed before the CR LF
//   msHeaders    a part's header lines, up to the empty line (at most
//               MaxPartHead bytes)
//   msValue      a field's value, up to CR LF and the next delimiter
//   msFile       a file part begins (a filename parameter that is not empty):
//               FileOffset is where its content starts; parsing ends
//   msDone       the closing delimiter was read
//   msError      the body does not follow the format
// No timers; the caller bounds how much of a body it hands in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class THTTPParameterList;

// Boundaries are 1 to 70 characters; anything else is refused.
constexpr size_t MaxMultipartBoundary = 70;

// The boundary parameter of a Content-Type value ("multipart/form-data;
// boundary=..."), quoted or not; false when it is missing or not 1 to 70
// characters of the allowed set.
bool MultipartBoundary(std::string_view ContentType, std::string& Boundary);

// The last component of an uploaded file's name ("C:\dir\a.txt" and
// "../a.txt" give "a.txt"); false for a name holding a control character or
// whose last component is empty, "." or "..".
bool UploadFileBaseName(std::string_view Name, std::string& BaseName);

class TMultipartFormReader
{
public:
  static constexpr size_t MaxPartHead = 8192;

  enum TState : uint8_t
  {
    msPreamble,
    msAfterDelimiter,
    msHeaders,
    msValue,
    msFile,
    msDone,
    msError
  };

  // Boundary as in the Content-Type, without the leading "--".
  explicit TMultipartFormReader(std::string_view Boundary);

  // Parses Body (everything received so far, from its start) from where the
  // last call stopped; Complete says no more will come. Fields go into
  // Fields. The state reached: msFile, msDone or msError end the parsing;
  // any other state wants more of the body.
  TState Parse(std::string_view Body, bool Complete, THTTPParameterList& Fields);

  TState State() const { return FState; }
  // "--" and the boundary.
  const std::string& Delimiter() const { return FDelimiter; }
  // Where Parse has got to in the body.
  size_t Position() const { return FPosition; }

  // The file part, once in msFile.
  size_t FileOffset() const { return FPosition; }
  const std::string& FileFieldName() const { return FFieldName; }
  const std::string& FileName() const { return FFileName; }
  const std::string& FileContentType() const { return FContentType; }

private:
  bool ReadHeaders(std::string_view Head);
  // Where CR LF and the delimiter begin, from the current position on.
  size_t FindDelimiter(std::string_view Body);

  std::string FDelimiter;
  TState FState = msPreamble;
  size_t FPosition = 0;
  size_t FSearch = 0; // where the search for the next delimiter goes on
  std::string FFieldName;
  std::string FFileName;
  std::string FContentType;
  bool FIsFile = false;
};

} // namespace corvalin
