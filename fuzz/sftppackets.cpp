// SFTP packets come from any client: the stream is cut into packets only
// inside its bytes, every request decodes within its packet, and a session
// answers each one with a well-framed reply, holding at most its bound of
// open files and directories, whatever the requests ask. The handler serves a
// fixed file and directory.
#include "cli/sftppackets.h"
#include "cli/sftpsubsystem.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace
{

// Each answer follows from the arguments alone, mostly from the length of the path or data, so an
// input replays the same way and needs no real files.
class TFixedHandler : public corvalin::TSSHSFTPServerHandler
{
public:
  TFixedHandler() : TSSHSFTPServerHandler(nullptr, "") {}
  void Open(uint32_t) override {}
  corvalin::TSFTPStatus FindFirst(const std::string& Path, corvalin::TSFTPListing& Listing) override
  {
    // Lengths divisible by 3 fail, the empty path among them. A path of 4 bytes lists 4 entries,
    // while one of 200 succeeds with an empty listing, since 200 % 200 is 0.
    if (Path.size() % 3 == 0)
      return corvalin::TSFTPStatus::Fail(corvalin::fxNoSuchFile, "none");
    Listing.Entries.resize(Path.size() % 200, corvalin::TSFTPNameEntry{"name", "long name", {}});
    return {};
  }
  corvalin::TSFTPStatus OpenFile(const std::string& Path, uint32_t, corvalin::TSFTPFileInfo& File,
                                 corvalin::TSFTPAttributes&) override
  {
    // The length of the path sets the size: 10 bytes give 70 bytes of content, and an empty path
    // an empty file whose first read already ends in fxEOF.
    File.Content = std::make_shared<const std::string>(Path.size() * 7, 'x');
    File.Size = File.Position = File.Content->size();
    return {};
  }
  corvalin::TSFTPStatus ReadFile(corvalin::TSFTPFileInfo& File, uint64_t Offset, uint32_t Count,
                                 std::string_view& Data) override
  {
    // The offset must be checked first, because substr throws when it starts past the end. Content
    // is null once CloseHandle has reset it.
    if (!File.Content || Offset >= File.Content->size())
      return corvalin::TSFTPStatus::Fail(corvalin::fxEOF, "end");
    // The view borrows from File.Content and holds only while that string lives. A count of 70000
    // wraps to 0 and gives a successful read of no bytes.
    Data = std::string_view(*File.Content).substr(Offset, Count % 70000);
    return {};
  }
  corvalin::TSFTPStatus WriteFile(corvalin::TSFTPFileInfo& File, uint64_t, std::string_view Data) override
  {
    // Odd lengths set Dropped and even ones clear it, with success reported either way.
    File.Dropped = Data.size() % 2 == 1;
    return {};
  }
  void CloseHandle(corvalin::TSFTPFileInfo& File) override { File.Content.reset(); }
  corvalin::TSFTPStatus RequestAttributes(const std::string&, corvalin::TSFTPAttributes& Attributes) override
  {
    Attributes.Flags = corvalin::SFTPAttrSize;
    return {};
  }
  corvalin::TSFTPStatus RequestAttributes2(corvalin::TSFTPFileInfo&, corvalin::TSFTPAttributes&) override
  {
    return {};
  }
  corvalin::TSFTPStatus RequestAbsolutePath(const std::string& Path, std::string& Absolute) override
  {
    Absolute = "/" + Path;
    return {};
  }
  std::string RequestHomeDirectory() override { return "/"; }
  corvalin::TSFTPStatus Unserved(uint8_t) override
  {
    return corvalin::TSFTPStatus::Fail(corvalin::fxOpUnsupported, "no");
  }
};

// Every reply is one or more whole packets.
void CheckFramed(const std::string& Reply)
{
  size_t Start = 0;
  std::string_view Payload;
  bool Broken = false;
  while (corvalin::TakeSFTPPacket(Reply, Start, Payload, Broken))
  {
  }
  // Bytes left over after the last whole packet keep Start short of the end, so a truncated tail
  // traps even if Broken stays false.
  if (Broken || Start != Reply.size())
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  // One session takes all packets of the input, so handles opened by one packet still count when
  // the next arrives.
  corvalin::TSFTPSubsystemThread Session(nullptr, std::make_unique<TFixedHandler>());
  const std::string Stream(reinterpret_cast<const char*>(Data), Size);
  size_t Start = 0;
  std::string_view Payload;
  bool Broken = false;
  while (corvalin::TakeSFTPPacket(Stream, Start, Payload, Broken))
  {
    if (Start > Stream.size() || Payload.size() > corvalin::MaxSFTPPacket)
      __builtin_trap();
    corvalin::TSFTPRequest Request;
    // This separate decoding exposes the fields to the bounds check below; the session gets the
    // raw payload.
    corvalin::DecodeSFTPRequest(Payload, Request);
    if (Request.Data.size() > Payload.size() || Request.Path.size() > corvalin::MaxSFTPText)
      __builtin_trap();
    std::string Reply;
    Session.HandlePacket(Payload, Reply);
    CheckFramed(Reply);
    // Checked after each packet, as a later close could hide an excess.
    if (Session.OpenHandles() > corvalin::TSFTPSubsystemThread::MaxHandles)
      __builtin_trap();
  }
  return 0;
}
