// The zip archives XLSX and ODS files are, and the XML inside them.
//
// TSheetArchive reads an archive from outside in memory. Open checks the
// whole directory before anything is unpacked: at most MaxEntries entries,
// no name with a ".." part, a leading "/" or a backslash, no entry claiming
// more than MaxUnpackedBytes, and none whose claimed size is more than
// MaxRatio times its packed size (a bomb; entries under RatioFloor are too
// small to matter). Read unpacks in blocks and stops at the bound whatever
// the directory claims, and all reads of one archive together stay under
// MaxUnpackedBytes.
//
// ParseSheetXML refuses a document type declaration: no entity is declared,
// so none can be expanded, and nothing outside the archive is fetched.
//
// TZipWriter makes an archive in memory, entry by entry, each stored or
// deflated as asked.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

struct zip;
struct zip_source;

namespace corvalin
{

class TSheetArchive
{
public:
  static constexpr int64_t MaxEntries = 1000;
  static constexpr uint64_t MaxUnpackedBytes = 64u << 20;
  static constexpr uint64_t MaxRatio = 100;
  static constexpr uint64_t RatioFloor = 64u << 10;

  TSheetArchive() = default;
  TSheetArchive(const TSheetArchive&) = delete;
  TSheetArchive& operator=(const TSheetArchive&) = delete;
  ~TSheetArchive();

  // File must outlive the archive. False with the reason in Error.
  bool Open(std::string_view File, std::string& Error);
  bool Has(const std::string& Name) const;
  // The entry's bytes; false with the reason in Error when it is missing or
  // breaks a bound.
  bool Read(const std::string& Name, std::string& Text, std::string& Error);

private:
  zip* FArchive = nullptr;
  uint64_t FUnpacked = 0;
};

// Parses Text in place (Text must outlive Document); false with the reason
// in Error for broken XML or a document type declaration.
bool ParseSheetXML(std::string& Text, pugi::xml_document& Document, std::string& Error);

class TZipWriter
{
public:
  TZipWriter();
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;
  ~TZipWriter();

  bool Add(const std::string& Name, std::string Data, bool Stored);
  // The archive's bytes; the writer is done afterwards.
  bool Finish(std::string& File);

private:
  zip_source* FBuffer = nullptr;
  zip* FArchive = nullptr;
  // libzip reads the entries' data only when the archive is closed.
  std::deque<std::string> FData;
};

} // namespace corvalin
