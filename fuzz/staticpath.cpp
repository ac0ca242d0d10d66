// A request target comes from any client: whatever it names, the file
// replies open nothing outside the web root (no "..", encoded or not, no
// link, no FIFO or device) and never send the secret kept beside it.
//
// Input: the request target; the bytes after a first newline are header
// field lines (conditional and encoding fields steer the reply).
// A fixture web root is made once in a temporary folder: files, a folder
// with its index, a link pointing out, a FIFO, and the secret outside.
#include "httpserver/cachedfiles.h"
#include "httpserver/httpconnection.h"
#include "httpserver/staticfilereply.h"
#include "httpserver/virtualhosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char* Secret = "SECRET-BESIDE-THE-WEB-ROOT";

struct TFixture
{
  TFixture()
  {
    std::string Template = (std::filesystem::temp_directory_path() / "corvalin-staticpath.XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr)
      std::abort();
    Folder = Template;
    Root = Folder + "/root";
    std::filesystem::create_directories(Root + "/sub");
    std::ofstream(Root + "/index.html") << "<html>index</html>";
    std::ofstream(Root + "/style.css") << "body {}";
    std::ofstream(Root + "/sub/index.html") << "<html>sub</html>";
    std::ofstream(Root + "/sub/data.bin") << "data";
    std::ofstream(Folder + "/secret.txt") << Secret;
    ::symlink((Folder + "/secret.txt").c_str(), (Root + "/link").c_str());
    ::symlink("..", (Root + "/up").c_str());
    ::mkfifo((Root + "/fifo").c_str(), 0600);
    RealRoot = std::filesystem::canonical(Root).string() + "/";
    Cache.AddDirectory(Root, "");
    Cache.Freeze();
    corvalin::THTTPVirtualHostSetup Setup;
    Setup.WebRoot = Root;
    Setup.ServeFromDisk = true;
    Setup.StaticFiles = &Cache;
    Hosts.AddHost("", Setup);
    Hosts.Freeze();
  }
  ~TFixture()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  std::string Folder;
  std::string Root;
  std::string RealRoot;
  corvalin::TStaticCachedHTTPFiles Cache;
  corvalin::THTTPVirtualHosts Hosts;
};

TFixture& Fixture()
{
  static TFixture Made;
  return Made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  TFixture& Web = Fixture();
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Newline = Input.find('\n');
  const std::string Target = Input.substr(0, Newline);
  std::string Fields;
  if (Newline != std::string::npos)
    for (const char C : Input.substr(Newline + 1))
      Fields += C == '\n' ? std::string("\r\n") : std::string(1, C);
  corvalin::TStringByteStream Stream("GET " + Target + " HTTP/1.1\r\n" + Fields +
                                     (Fields.empty() ? "\r\n" : "\r\n\r\n"));
  corvalin::THTTPConnection Connection(Stream, nullptr);
  Connection.SetReceiveWait(0, 1);
  if (Connection.ReceiveHead(1) != corvalin::hvAccepted)
    return 0;
  corvalin::THTTPVirtualHost* Host = Web.Hosts.FindHost("");
  if (!Connection.ParseRequestURI(false, "a", Connection.Target(), Host->WebRoot()))
    return 0;
  Connection.CheckAcceptGzip();
  corvalin::ServeStaticFile(Connection, *Host);
  if (auto* File = dynamic_cast<corvalin::TFileStream*>(Connection.FileStream()))
  {
    char Opened[4096];
    const std::string Link = "/proc/self/fd/" + std::to_string(File->Descriptor());
    const ssize_t Length = ::readlink(Link.c_str(), Opened, sizeof(Opened) - 1);
    if (Length <= 0 || std::string(Opened, static_cast<size_t>(Length)).rfind(Web.RealRoot, 0) != 0)
      __builtin_trap();
    struct stat Status
    {
    };
    if (::fstat(File->Descriptor(), &Status) != 0 || !S_ISREG(Status.st_mode))
      __builtin_trap();
  }
  std::vector<char> Buffer;
  corvalin::SendStaticReply(Connection, Buffer);
  const std::string& Out = Stream.Output();
  if (Out.find(Secret) != std::string::npos || (!Out.empty() && !Out.starts_with("HTTP/1.1 ")))
    __builtin_trap();
  return 0;
}
