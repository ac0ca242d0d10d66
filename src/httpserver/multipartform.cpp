/*
 * Splits a multipart form body with a state machine that keeps its progress as offsets from the
 * body's start. A later Parse call must therefore hand in the same bytes again, with new ones only
 * at the end. Parse goes from a delimiter to a part's headers, then through a field's value to the
 * next delimiter. ReadHeaders sets FIsFile, which decides whether a part becomes a parameter or
 * ends the parsing. FindDelimiter starts from the FPosition that Parse moves on and remembers in
 * FSearch how far it has looked.
 */
#include "httpserver/multipartform.h"

#include "config/configtext.h"
#include "foundation/httpheaderlines.h"
#include "httpserver/httpparameters.h"
#include "httpserver/requestpath.h"

#include <algorithm>

namespace corvalin
{

namespace
{

bool IsBoundaryChar(char C)
{
  if ((C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'))
    return true;
  // A space may stand inside a boundary; MultipartBoundary refuses it only at the end.
  return std::string_view("'()+_,-./:=? ").find(C) != std::string_view::npos;
}

// The next parameter of a header value after a ";": name and value, the
// value without its quotes. False at the end or on a broken quoted text.
bool NextParameter(std::string_view& Rest, std::string& Name, std::string& Value)
{
  for (;;)
  {
    const size_t Start = Rest.find_first_not_of(" \t;");
    if (Start == std::string_view::npos)
      return false;
    Rest.remove_prefix(Start);
    const size_t Equals = Rest.find_first_of("=;");
    Name = TrimControls(Rest.substr(0, Equals));
    Value.clear();
    if (Equals == std::string_view::npos || Rest[Equals] == ';')
    {
      // The semicolon stays in Rest for the next call to skip. In "; a; b=1" the first parameter
      // comes out as "a" with an empty value.
      Rest.remove_prefix(Equals == std::string_view::npos ? Rest.size() : Equals);
      if (Name.empty())
        continue;
      return true;
    }
    Rest.remove_prefix(Equals + 1);
    const size_t ValueStart = Rest.find_first_not_of(" \t");
    Rest.remove_prefix(ValueStart == std::string_view::npos ? Rest.size() : ValueStart);
    if (!Rest.empty() && Rest[0] == '"')
    {
      // Browsers send a backslash as it is (Windows paths) and a quote as
      // %22, so the value runs to the next quote.
      const size_t Close = Rest.find('"', 1);
      // Rest still begins with the opening quote here, and ReadHeaders takes such leftover text as
      // the sign of a broken value.
      if (Close == std::string_view::npos)
        return false;
      Value.assign(Rest.substr(1, Close - 1));
      Rest.remove_prefix(Close + 1);
    }
    else
    {
      const size_t End = Rest.find(';');
      Value = TrimControls(Rest.substr(0, End));
      Rest.remove_prefix(End == std::string_view::npos ? Rest.size() : End);
    }
    return true;
  }
}

} // namespace

bool MultipartBoundary(std::string_view ContentType, std::string& Boundary)
{
  // The lower-case copy serves only to find the name in any letter case. The boundary itself is
  // cut from ContentType, because FindDelimiter compares it byte for byte.
  const std::string Lower = LowerCaseASCII(ContentType);
  const size_t At = Lower.find("boundary=");
  if (At == std::string::npos)
    return false;
  std::string_view Rest = ContentType.substr(At + 9);
  if (!Rest.empty() && Rest[0] == '"')
  {
    const size_t End = Rest.find('"', 1);
    if (End == std::string_view::npos)
      return false;
    Boundary.assign(Rest.substr(1, End - 1));
  }
  else
  {
    Boundary = TrimControls(Rest.substr(0, Rest.find(';')));
  }
  if (Boundary.empty() || Boundary.size() > MaxMultipartBoundary || Boundary.back() == ' ')
    return false;
  return std::all_of(Boundary.begin(), Boundary.end(), IsBoundaryChar);
}

bool UploadFileBaseName(std::string_view Name, std::string& BaseName)
{
  if (HoldsControl(Name))
    return false;
  // Both separators count whatever the server's system, and the later one decides: "a/b\c" gives
  // "c".
  const size_t Slash = Name.find_last_of("/\\");
  if (Slash != std::string_view::npos)
    Name.remove_prefix(Slash + 1);
  if (Name.empty() || Name == "." || Name == "..")
    return false;
  BaseName.assign(Name);
  return true;
}

TMultipartFormReader::TMultipartFormReader(std::string_view Boundary) : FDelimiter("--")
{
  FDelimiter.append(Boundary);
}

bool TMultipartFormReader::ReadHeaders(std::string_view Head)
{
  // The same members serve one part after another, so a field name or content type of the part
  // before must not linger.
  FFieldName.clear();
  FFileName.clear();
  FContentType.clear();
  FIsFile = false;
  bool Disposition = false;
  while (!Head.empty())
  {
    const size_t End = Head.find("\r\n");
    const std::string_view Line = Head.substr(0, End);
    // The last line has no CR LF, since Parse cuts the head off before it.
    Head.remove_prefix(End == std::string_view::npos ? Head.size() : End + 2);
    if (HoldsControl(Line))
      return false;
    const size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos)
      return false;
    const std::string Name = TrimControls(Line.substr(0, Colon));
    std::string_view Value = Line.substr(Colon + 1);
    if (configtext::SameText(Name, "Content-Type"))
    {
      FContentType = TrimControls(Value);
      continue;
    }
    if (!configtext::SameText(Name, "Content-Disposition"))
      continue;
    const size_t Semicolon = Value.find(';');
    if (!configtext::SameText(TrimControls(Value.substr(0, Semicolon)), "form-data"))
      return false;
    Disposition = true;
    Value.remove_prefix(Semicolon == std::string_view::npos ? Value.size() : Semicolon);
    std::string ParamName;
    std::string ParamValue;
    while (NextParameter(Value, ParamName, ParamValue))
    {
      if (configtext::SameText(ParamName, "name"))
        FFieldName = ParamValue;
      else if (configtext::SameText(ParamName, "filename") && !ParamValue.empty())
      {
        // An unusable file name refuses the whole part. An empty one does not get here and leaves
        // the part a text field.
        if (!UploadFileBaseName(ParamValue, FFileName))
          return false;
        FIsFile = true;
      }
    }
    if (!Value.empty())
      return false; // a quoted text without its end
  }
  // A file part may lack a field name, a text field may not.
  return Disposition && (!FFieldName.empty() || FIsFile);
}

size_t TMultipartFormReader::FindDelimiter(std::string_view Body)
{
  // CR LF before the delimiter belongs to it. A search that fails resumes
  // where the pattern could still begin, so a body arriving in pieces is
  // searched once.
  const size_t PatternLength = FDelimiter.size() + 2;
  size_t At = Body.find('\r', std::max(FSearch, FPosition));
  while (At != std::string_view::npos && At + PatternLength <= Body.size())
  {
    if (Body[At + 1] == '\n' && Body.substr(At + 2, FDelimiter.size()) == FDelimiter)
      return At;
    At = Body.find('\r', At + 1);
  }
  // A CR left in At stands too near the end to decide. With the delimiter "--b" the pattern has 5
  // bytes, so in a body of 10 a CR at offset 7 is looked at again once more has come.
  FSearch = At == std::string_view::npos ? Body.size() : At;
  return std::string_view::npos;
}

TMultipartFormReader::TState TMultipartFormReader::Parse(std::string_view Body, bool Complete,
                                                         THTTPParameterList& Fields)
{
  for (;;)
  {
    switch (FState)
    {
    case msPreamble:
    {
      if (Body.size() < FDelimiter.size())
        return FState = Complete ? msError : FState;
      // At the very start the delimiter needs no CR LF before it, so the two extra bytes counted
      // further down are left out here.
      if (Body.starts_with(FDelimiter))
      {
        FPosition = FDelimiter.size();
        FState = msAfterDelimiter;
        break;
      }
      const size_t Found = FindDelimiter(Body);
      if (Found == std::string_view::npos)
        return FState = Complete ? msError : FState;
      FPosition = Found + FDelimiter.size() + 2;
      FState = msAfterDelimiter;
      break;
    }
    case msAfterDelimiter:
    {
      const std::string_view Rest = Body.substr(std::min(FPosition, Body.size()));
      if (Rest.size() < 2)
        return FState = Complete ? msError : FState;
      if (Rest.substr(0, 2) == "--")
        return FState = msDone;
      const size_t End = Rest.find_first_not_of(" \t");
      if (End == std::string_view::npos || Rest.size() < End + 2)
      {
        if (Rest.size() > MaxPartHead || Complete)
          return FState = msError;
        return FState;
      }
      if (Rest.substr(End, 2) != "\r\n")
        return FState = msError;
      FPosition += End + 2;
      FState = msHeaders;
      break;
    }
    case msHeaders:
    {
      const std::string_view Rest = Body.substr(std::min(FPosition, Body.size()));
      size_t HeadEnd;
      size_t ContentStart;
      // The CR LF after the delimiter is already consumed, so an empty head shows as a lone CR LF.
      // ReadHeaders then refuses it for want of a Content-Disposition.
      if (Rest.substr(0, 2) == "\r\n")
      {
        HeadEnd = 0;
        ContentStart = 2;
      }
      else
      {
        // Four bytes more than the limit let a head of exactly 8192 bytes still be found with its
        // CR LF CR LF.
        HeadEnd = Rest.substr(0, MaxPartHead + 4).find("\r\n\r\n");
        if (HeadEnd == std::string_view::npos)
        {
          if (Rest.size() >= MaxPartHead + 4 || Complete)
            return FState = msError;
          return FState;
        }
        ContentStart = HeadEnd + 4;
      }
      if (!ReadHeaders(Rest.substr(0, HeadEnd)))
        return FState = msError;
      FPosition += ContentStart;
      if (FIsFile)
        return FState = msFile;
      FState = msValue;
      FSearch = FPosition;
      break;
    }
    case msValue:
    {
      const size_t Found = FindDelimiter(Body);
      if (Found == std::string_view::npos)
        return FState = Complete ? msError : FState;
      // An empty value has its CR LF and delimiter right at FPosition, so Found equals it and the
      // length is 0.
      if (!Fields.Add(FFieldName, std::string(Body.substr(FPosition, Found - FPosition))))
        return FState = msError;
      FPosition = Found + FDelimiter.size() + 2;
      FState = msAfterDelimiter;
      break;
    }
    // These states are final: a further call changes nothing.
    case msFile:
    case msDone:
    case msError:
      return FState;
    }
  }
}

} // namespace corvalin
