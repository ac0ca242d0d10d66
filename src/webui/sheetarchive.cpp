/*
 * Wraps libzip and pugixml for spreadsheet files held in memory. For reading, a successful Open
 * comes first, Read then hands out one entry's bytes, and ParseSheetXML turns those bytes into a
 * tree that points into them. For writing, Add queues entries and Finish packs them on closing the
 * archive, then copies the result out. Both classes own raw libzip handles that their destructors
 * discard when still set.
 */
#include "webui/sheetarchive.h"

#include <zip.h>

#include <array>

namespace corvalin
{

namespace
{

// Splits the name at "/" and looks for a part that is exactly "..": "a/../b" and "xl/.." are
// unsafe, while "a..b" passes.
bool UnsafeEntryName(std::string_view Name)
{
  if (Name.empty() || Name.front() == '/' || Name.find('\\') != std::string_view::npos)
    return true;
  size_t Start = 0;
  // With <= the empty part after a trailing "/" is looked at too; when no slash is left, End is
  // the size and Start goes one past it, which ends the loop.
  while (Start <= Name.size())
  {
    size_t End = Name.find('/', Start);
    if (End == std::string_view::npos)
      End = Name.size();
    if (Name.substr(Start, End - Start) == "..")
      return true;
    Start = End + 1;
  }
  return false;
}

} // namespace

TSheetArchive::~TSheetArchive()
{
  if (FArchive)
    zip_discard(FArchive);
}

bool TSheetArchive::Open(std::string_view File, std::string& Error)
{
  zip_error_t ZipError;
  zip_error_init(&ZipError);
  // The 0 tells libzip not to free the bytes, which it reads in place rather than copying.
  zip_source_t* Source = zip_source_buffer_create(File.data(), File.size(), 0, &ZipError);
  if (Source)
  {
    FArchive = zip_open_from_source(Source, ZIP_RDONLY | ZIP_CHECKCONS, &ZipError);
    // libzip takes over the source only when opening succeeds, so after a failure it still has to
    // be freed here.
    if (!FArchive)
      zip_source_free(Source);
  }
  zip_error_fini(&ZipError);
  if (!FArchive)
  {
    Error = "The file is no readable zip archive";
    return false;
  }
  const zip_int64_t Count = zip_get_num_entries(FArchive, 0);
  if (Count < 0 || Count > MaxEntries)
  {
    Error = "The archive holds more than " + std::to_string(MaxEntries) + " entries";
    return false;
  }
  for (zip_int64_t Index = 0; Index < Count; ++Index)
  {
    zip_stat_t Stat;
    zip_stat_init(&Stat);
    // Size and comp_size mean something only when their bits in valid are set; the checks below
    // depend on both.
    if (zip_stat_index(FArchive, static_cast<zip_uint64_t>(Index), 0, &Stat) != 0 || !Stat.name ||
        !(Stat.valid & ZIP_STAT_SIZE) || !(Stat.valid & ZIP_STAT_COMP_SIZE))
    {
      Error = "The archive's directory is broken";
      return false;
    }
    if (UnsafeEntryName(Stat.name))
    {
      Error = "The archive holds an entry with an unsafe name";
      return false;
    }
    if (Stat.size > MaxUnpackedBytes)
    {
      Error =
          "An entry of the archive unpacks to more than " + std::to_string(MaxUnpackedBytes >> 20) + " MiB";
      return false;
    }
    // Dividing avoids the overflow that comp_size * MaxRatio could bring. An entry of 1,000,000
    // bytes gives 10,000, so it is refused when packed into 9,999 bytes and accepted at 10,000.
    if (Stat.size > RatioFloor && Stat.size / MaxRatio > Stat.comp_size)
    {
      Error = "An entry of the archive is packed more than " + std::to_string(MaxRatio) + " to 1";
      return false;
    }
  }
  return true;
}

bool TSheetArchive::Has(const std::string& Name) const
{
  return FArchive && zip_name_locate(FArchive, Name.c_str(), 0) >= 0;
}

// FUnpacked grows over the archive's whole life, so reading an entry twice counts twice. Two
// entries of 40 MiB can each pass Open, yet the second Read fails at the 64 MiB total.
bool TSheetArchive::Read(const std::string& Name, std::string& Text, std::string& Error)
{
  Text.clear();
  const zip_int64_t Index = FArchive ? zip_name_locate(FArchive, Name.c_str(), 0) : -1;
  zip_stat_t Stat;
  zip_stat_init(&Stat);
  if (Index < 0 || zip_stat_index(FArchive, static_cast<zip_uint64_t>(Index), 0, &Stat) != 0)
  {
    Error = "The archive holds no " + Name;
    return false;
  }
  zip_file_t* Entry = zip_fopen_index(FArchive, static_cast<zip_uint64_t>(Index), 0);
  if (!Entry)
  {
    Error = "The archive's entry " + Name + " cannot be unpacked";
    return false;
  }
  // What the directory claims is checked by Open; the bound here holds even
  // when the claim is false.
  const uint64_t Claimed = Stat.size;
  std::array<char, 65536> Block;
  bool Ok = true;
  for (;;)
  {
    const zip_int64_t Got = zip_fread(Entry, Block.data(), Block.size());
    if (Got < 0)
    {
      Error = "The archive's entry " + Name + " is damaged";
      Ok = false;
      break;
    }
    if (Got == 0)
      break;
    // Tested before the block is appended, so Text never grows past the claimed size and the total
    // never passes the bound.
    if (Text.size() + static_cast<uint64_t>(Got) > Claimed ||
        FUnpacked + static_cast<uint64_t>(Got) > MaxUnpackedBytes)
    {
      Error = "The archive unpacks to more than " + std::to_string(MaxUnpackedBytes >> 20) + " MiB";
      Ok = false;
      break;
    }
    FUnpacked += static_cast<uint64_t>(Got);
    Text.append(Block.data(), static_cast<size_t>(Got));
  }
  zip_fclose(Entry);
  if (!Ok)
    Text.clear();
  return Ok;
}

bool ParseSheetXML(std::string& Text, pugi::xml_document& Document, std::string& Error)
{
  // By default pugixml drops doctype nodes, so without parse_doctype the loop below would find
  // none. parse_ws_pcdata_single keeps text of nothing but white space when it is its element's
  // sole content.
  const pugi::xml_parse_result Result = Document.load_buffer_inplace(
      Text.data(), Text.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single,
      pugi::encoding_utf8);
  if (!Result)
  {
    Error = std::string("The file's XML is broken: ") + Result.description();
    return false;
  }
  for (pugi::xml_node Node : Document.children())
    if (Node.type() == pugi::node_doctype)
    {
      Error = "XML with a document type declaration is refused";
      return false;
    }
  return true;
}

TZipWriter::TZipWriter()
{
  zip_error_t ZipError;
  zip_error_init(&ZipError);
  FBuffer = zip_source_buffer_create(nullptr, 0, 0, &ZipError);
  if (FBuffer)
  {
    // Kept past the archive's close, which writes into it.
    zip_source_keep(FBuffer);
    // The archive takes over one reference to the buffer; the one kept above lets Finish read the
    // buffer after zip_close has released the archive's own.
    FArchive = zip_open_from_source(FBuffer, ZIP_TRUNCATE, &ZipError);
  }
  zip_error_fini(&ZipError);
}

TZipWriter::~TZipWriter()
{
  if (FArchive)
    zip_discard(FArchive);
  if (FBuffer)
    zip_source_free(FBuffer);
}

bool TZipWriter::Add(const std::string& Name, std::string Data, bool Stored)
{
  if (!FArchive)
    return false;
  // A deque leaves its elements in place as it grows, so the pointers given to libzip stay valid.
  // In a vector, short strings would move together with their characters.
  FData.push_back(std::move(Data));
  zip_source_t* Source = zip_source_buffer(FArchive, FData.back().data(), FData.back().size(), 0);
  if (!Source)
    return false;
  const zip_int64_t Index = zip_file_add(FArchive, Name.c_str(), Source, ZIP_FL_ENC_UTF_8);
  if (Index < 0)
  {
    // The archive owns the source only once zip_file_add succeeds; a name already in the archive
    // makes it fail, for example.
    zip_source_free(Source);
    return false;
  }
  return zip_set_file_compression(FArchive, static_cast<zip_uint64_t>(Index),
                                  Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0;
}

bool TZipWriter::Finish(std::string& File)
{
  File.clear();
  // A failed zip_close leaves the archive open, so FArchive stays set and the destructor discards
  // it.
  if (!FArchive || zip_close(FArchive) != 0)
    return false;
  // zip_close has freed the handle. Clearing it keeps the destructor from discarding it again and
  // makes later calls of Add and Finish return false.
  FArchive = nullptr;
  FData.clear();
  zip_stat_t Stat;
  zip_stat_init(&Stat);
  if (zip_source_stat(FBuffer, &Stat) != 0 || !(Stat.valid & ZIP_STAT_SIZE) || zip_source_open(FBuffer) != 0)
    return false;
  File.resize(static_cast<size_t>(Stat.size));
  const zip_int64_t Got = zip_source_read(FBuffer, File.data(), File.size());
  zip_source_close(FBuffer);
  if (Got != static_cast<zip_int64_t>(File.size()))
  {
    File.clear();
    return false;
  }
  return true;
}

} // namespace corvalin
