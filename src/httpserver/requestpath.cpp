/*
 * Turns a request path into a file name in two steps that belong in this order: CheckRequestPath
 * cleans and checks the still encoded path, and BuildFilePath decodes it and puts it behind the
 * web root without checking anything again.
 */
#include "httpserver/requestpath.h"

#include "foundation/hextext.h"
#include "foundation/urlencoding.h"

#include <utility>

namespace corvalin
{

namespace
{

bool EscapesWellFormed(std::string_view Text)
{
  for (size_t i = 0; i < Text.size(); ++i)
  {
    if (Text[i] != '%')
      continue;
    if (i + 2 >= Text.size())
      return false;
    if (HexDigitValue(Text[i + 1]) < 0 || HexDigitValue(Text[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

bool HoldsForbiddenPart(std::string_view Text)
{
  return Text.find("..") != std::string_view::npos || Text.find(':') != std::string_view::npos ||
         Text.find('\\') != std::string_view::npos;
}

} // namespace

bool HoldsControl(std::string_view Text)
{
  for (const char C : Text)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
      return true;
  return false;
}

bool CheckRequestPath(std::string& Path)
{
  std::string Clean;
  Clean.reserve(Path.size());
  for (size_t i = 0; i < Path.size(); ++i)
  {
    Clean.push_back(Path[i]);
    if (Path[i] == '/' && i + 1 < Path.size() && Path[i + 1] == '/')
      ++i;
  }
  if (Clean.empty() || Clean[0] != '/' || HoldsForbiddenPart(Clean) || HoldsControl(Clean) ||
      !EscapesWellFormed(Clean))
    return false;
  // An encoded "%2e%2e" passes the first test and turns into ".." only here. BuildFilePath makes
  // the same single call, so the text tested is the one that reaches the file name.
  const std::string Decoded = URLDecode(Clean);
  if (HoldsForbiddenPart(Decoded) || HoldsControl(Decoded))
    return false;
  Path = std::move(Clean);
  return true;
}

std::string BuildFilePath(std::string_view WebRoot, const std::string& Path)
{
  while (!WebRoot.empty() && WebRoot.back() == '/')
    WebRoot.remove_suffix(1);
  std::string Result(WebRoot);
  // The path's leading slash joins the two: "/srv/www/" and "/a%20b" give "/srv/www/a b".
  Result += URLDecode(Path);
  return Result;
}

} // namespace corvalin
