/*
 * Translates between SFTP paths and configuration paths, and makes and recognises the names and
 * listing lines of the view's files. Both path directions split the text into plain items and join
 * them again with the other separator, quoting where needed, so an item that holds a separator or
 * a blank survives the change. The functions keep no state; listing lines take the current time as
 * an argument.
 */
#include "cli/sftppaths.h"

#include "foundation/datetimetext.h"

#include <cstdio>

namespace corvalin
{

namespace
{

bool IsControl(char C)
{
  // Without the cast, bytes from 128 up would be negative where char is signed, and UTF-8 names
  // would be split as if at control bytes.
  return static_cast<unsigned char>(C) < 32 || C == 127;
}

// Items at Separator, and outside double quotes at blanks and control bytes;
// a quoted stretch loses its quotes, a doubled quote inside it is one quote.
std::vector<std::string> SplitQuotedItems(std::string_view Text, char Separator)
{
  std::vector<std::string> Items;
  std::string Item;
  bool Quoted = false;
  bool Started = false;
  auto Finish = [&]
  {
    if (Started || !Item.empty())
      Items.push_back(Item);
    Item.clear();
    Started = false;
  };
  // Empty stretches give no item: with '/' the text /a//"b/c" yields a and b/c. A quote left open
  // runs to the end of the text.
  for (size_t I = 0; I < Text.size(); ++I)
  {
    const char C = Text[I];
    if (Quoted)
    {
      if (C != '"')
        Item += C;
      else if (I + 1 < Text.size() && Text[I + 1] == '"')
      {
        Item += '"';
        // Skips the second quote of the pair, which would otherwise end the quoted stretch.
        ++I;
      }
      else
        Quoted = false;
    }
    else if (C == '"')
    {
      Quoted = true;
      Started = true;
    }
    else if (C == Separator || C == ' ' || IsControl(C))
      Finish();
    else
      Item += C;
  }
  Finish();
  // A quoted empty item ("") names nothing either.
  std::erase_if(Items, [](const std::string& Each) { return Each.empty(); });
  return Items;
}

// The inverse of SplitQuotedItems for the same separator, provided no item is empty. With '.', the
// items a.b and c become "a.b".c, and a quote inside an item is doubled.
std::string JoinQuotedItems(const std::vector<std::string>& Items, char Separator, std::string_view Front)
{
  std::string Joined(Front);
  for (size_t I = 0; I < Items.size(); ++I)
  {
    if (I > 0)
      Joined += Separator;
    const std::string& Item = Items[I];
    bool Quote = false;
    for (char C : Item)
      Quote = Quote || C == Separator || C == '"' || C == ' ' || IsControl(C);
    if (!Quote)
    {
      Joined += Item;
      continue;
    }
    Joined += '"';
    for (char C : Item)
    {
      Joined += C;
      if (C == '"')
        Joined += '"';
    }
    Joined += '"';
  }
  return Joined;
}

std::string Lowered(std::string_view Text)
{
  // Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
  // unchanged.
  std::string Result(Text);
  for (char& C : Result)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return Result;
}

} // namespace

std::vector<std::string> SplitSFTPPath(std::string_view Path)
{
  // An overlong path gives the same empty list as the root.
  if (Path.size() > MaxSFTPPathLength || Path == "." || Path == "/")
    return {};
  std::vector<std::string> Items;
  for (std::string& Item : SplitQuotedItems(Path, '/'))
  {
    // Going up from the root stays at the root; /a/b/../c gives a and c. The quotes are gone by
    // now, so a quoted ".." also goes up.
    if (Item == "..")
    {
      if (!Items.empty())
        Items.pop_back();
    }
    else if (Item != ".")
      Items.push_back(std::move(Item));
  }
  return Items;
}

std::string SFTPPathToConfigPath(std::string_view Path)
{
  // The path /"a b"/c.d becomes "a b"."c.d"; the root becomes an empty text.
  return JoinQuotedItems(SplitSFTPPath(Path), '.', "");
}

std::string ConfigPathToSFTPPath(std::string_view Path)
{
  if (Path.empty() || Path.size() > MaxSFTPPathLength)
    return "/";
  return JoinQuotedItems(SplitQuotedItems(Path, '.'), '/', "/");
}

std::string SFTPObjectName(std::string_view ClassName)
{
  // Drops the first character of the class name, so TUser gives user. The empty case is split off
  // because substr(1) would throw on it.
  return ClassName.empty() ? std::string() : Lowered(ClassName.substr(1));
}

std::string SFTPObjectTag(std::string_view ClassName)
{
  std::string Tag = SFTPObjectName(ClassName);
  for (char& C : Tag)
    if (C >= 'a' && C <= 'z')
      C = static_cast<char>(C - 'a' + 'A');
  return Tag;
}

TSFTPFileKind ClassifySFTPFileName(std::string_view Name, std::string_view Prefix)
{
  const bool Config = Name.find("_config") != std::string_view::npos;
  const bool Object = Name.find("_object") != std::string_view::npos;
  if (!Config && !Object)
    return fkNone;
  const std::string Own(Prefix);
  // The prefixed marker may stand anywhere in the name, and a name with both markers counts as a
  // configuration. With an empty Prefix no name is foreign.
  if (Name.find(Own + "_config") != std::string_view::npos)
    return fkConfig;
  if (Name.find(Own + "_object") != std::string_view::npos)
    return fkObject;
  return fkForeign;
}

// An empty ObjectName means the whole configuration: prefix p and stamp S give p_config_S.bin,
// with object user p_object_user_S.bin.
std::string SFTPStampedFileName(std::string_view Prefix, std::string_view ObjectName, std::string_view Stamp)
{
  std::string Name(Prefix);
  if (ObjectName.empty())
    Name += "_config_";
  else
    (Name += "_object_").append(ObjectName) += "_";
  return (Name += Stamp) += ".bin";
}

std::string SFTPPlainFileName(std::string_view Prefix, std::string_view ObjectName)
{
  std::string Name(Prefix);
  if (ObjectName.empty())
    return Name + "_config.bin";
  return (Name += "_object_").append(ObjectName) += ".bin";
}

bool IsRecentFileTime(TDateTime Time, TDateTime Today)
{
  const TDateTimeParts Now = DecodeDateTime(Today);
  const TDateTimeParts When = DecodeDateTime(Time);
  // Finds the month six months back, in the previous year up to June. For 15 March 2024 that is
  // September 2023, so times from 15 September 2023 on are recent, future ones included.
  const int32_t Year = Now.Month > 6 ? Now.Year : Now.Year - 1;
  const int32_t Month = Now.Month > 6 ? Now.Month - 6 : Now.Month + 6;
  if (When.Year != Year)
    return When.Year > Year;
  if (When.Month != Month)
    return When.Month > Month;
  return When.Day >= Now.Day;
}

std::string SFTPLongName(std::string_view Name, bool Directory, uint64_t Size, TDateTime Time, TDateTime Now)
{
  const TDateTimeParts Parts = DecodeDateTime(Time);
  char Text[96];
  // Guards the table index against a month outside 1 to 12.
  const char* Month = Parts.Month >= 1 && Parts.Month <= 12 ? ShortMonthNames[Parts.Month] : "Jan";
  int Length;
  // The time and the year form are equally wide, so names line up in a listing. With a 20-digit
  // size the text takes 67 characters, which fits the buffer; Length must stay below its size
  // because it sets how much is copied.
  if (IsRecentFileTime(Time, Now))
    Length = std::snprintf(Text, sizeof Text, "%s   1 user     group    %8llu %s %2d %02d:%02d ",
                           Directory ? "drwxrwxrwx" : "-rw-rw-rw-", static_cast<unsigned long long>(Size),
                           Month, Parts.Day, Parts.Hour, Parts.Minute);
  else
    Length = std::snprintf(Text, sizeof Text, "%s   1 user     group    %8llu %s %2d  %04d ",
                           Directory ? "drwxrwxrwx" : "-rw-rw-rw-", static_cast<unsigned long long>(Size),
                           Month, Parts.Day, Parts.Year);
  std::string Line(Text, Length > 0 ? static_cast<size_t>(Length) : 0);
  // The name is added outside the fixed buffer, so its length is not limited by it.
  return Line.append(Name);
}

} // namespace corvalin
