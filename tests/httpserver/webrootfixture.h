// A web root in a temporary folder with the kinds of files a front end
// holds (page, style sheet, script, picture, empty and ISO-8859-1 text, a
// sub-folder with its index), the traps a hostile request aims at (a link
// pointing out of it, a FIFO) and a secret file beside it that no request
// may ever reach; its caches and one default host over them. Requests are
// served from memory through the test web server's dispatch.
#pragma once

#include "httpserver/cachedfiles.h"
#include "httpserver/virtualhosts.h"
#include "tests/httpserver/testwebserver.h"
#include "tests/support/tempfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace corvalin::test
{

inline constexpr const char* OutsideSecret = "TOP-SECRET-OUTSIDE-THE-WEB-ROOT";

// One reply read back from the bytes a connection wrote.
struct TWebReply
{
  int Status = 0;
  std::map<std::string, std::string> Fields;
  std::string Body; // everything after the head
  std::string Field(const std::string& Name) const
  {
    const auto Found = Fields.find(Name);
    return Found == Fields.end() ? std::string() : Found->second;
  }
  bool Has(const std::string& Name) const { return Fields.count(Name) != 0; }
};

inline TWebReply ParseWebReply(const std::string& Output)
{
  TWebReply Reply;
  const size_t HeadEnd = Output.find("\r\n\r\n");
  if (Output.size() < 12 || HeadEnd == std::string::npos)
    return Reply;
  Reply.Status = std::atoi(Output.substr(9, 3).c_str());
  size_t Line = Output.find("\r\n") + 2;
  while (Line < HeadEnd + 2)
  {
    const size_t End = Output.find("\r\n", Line);
    const std::string Text = Output.substr(Line, End - Line);
    const size_t Colon = Text.find(": ");
    if (Colon != std::string::npos)
      Reply.Fields[Text.substr(0, Colon)] = Text.substr(Colon + 2);
    Line = End + 2;
  }
  Reply.Body = Output.substr(HeadEnd + 4);
  return Reply;
}

class TWebRootFixture
{
public:
  // Cache: the static cache holds the web root; ServeFromDisk: files not
  // cached are read from disk.
  TWebRootFixture(bool Cache, bool ServeFromDisk, bool RedirectToIndexFile)
  {
    std::string Page = "<!DOCTYPE html><html><head><title>Front end</title></head><body>\n";
    for (int i = 0; i < 200; ++i)
      Page += "<p>Line " + std::to_string(i) + " of the configurator's front page.</p>\n";
    Page += "</body></html>\n";
    IndexPage = Page;
    Write("index.html", Page);
    std::string Style;
    for (int i = 0; i < 100; ++i)
      Style += ".c" + std::to_string(i) + " { content: \"\xC3\xA9\"; }\n";
    Write("style.css", Style);
    std::string Script;
    for (int i = 0; i < 100; ++i)
      Script += "var v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    Write("app.js", Script);
    std::string Picture;
    uint32_t State = 12345;
    for (int i = 0; i < 4096; ++i)
    {
      State ^= State << 13;
      State ^= State >> 17;
      State ^= State << 5;
      Picture.push_back(static_cast<char>(State >> 24));
    }
    Write("image.png", Picture);
    Write("empty.txt", "");
    std::string Latin;
    for (int i = 0; i < 50; ++i)
      Latin += "caf\xE9 cr\xE8me ";
    Write("latin1.html", Latin);
    Write("sub/index.html", "<html><body>sub folder</body></html>");
    Write("sub/data.unknownext", "plain data");
    Write("Upper.TXT", "upper case name");
    Write("sub/deeper/file.txt", "deeper");
    Folder.WriteFile("secret.txt", OutsideSecret);
    Folder.WriteFile("outsidedir/index.html", OutsideSecret);
    ::symlink(Folder.File("secret.txt").c_str(), (Root + "/link-out.txt").c_str());
    ::symlink("../secret.txt", (Root + "/relative-link.txt").c_str());
    ::symlink(Folder.File("outsidedir").c_str(), (Root + "/linkdir").c_str());
    ::mkfifo((Root + "/pipe.txt").c_str(), 0600);
    if (Cache)
    {
      Static.AddDirectory(Root, "");
    }
    Static.Freeze();
    THTTPVirtualHostSetup Setup;
    Setup.WebRoot = Root;
    Setup.ServeFromDisk = ServeFromDisk;
    Setup.StaticFiles = &Static;
    Setup.DynamicFiles = &Dynamic;
    Setup.RedirectToIndexFile = RedirectToIndexFile;
    Hosts.AddHost("", Setup);
  }

  // The reply to one request given as its bytes.
  TWebReply Serve(const std::string& Request)
  {
    TStringByteStream Stream(Request);
    ServeWebConnection(Stream, Hosts);
    LastOutput = Stream.Output();
    return ParseWebReply(LastOutput);
  }
  TWebReply Get(const std::string& Target, const std::string& Fields = std::string(),
                const std::string& Method = "GET")
  {
    return Serve(Method + " " + Target + " HTTP/1.1\r\nHost: appliance\r\n" + Fields + "\r\n");
  }

  TTempFolder Folder{"corvalin-webroot"};
  std::string Root = Folder.File("root");
  std::string IndexPage;
  std::string LastOutput;
  TStaticCachedHTTPFiles Static;
  TDynamicCachedHTTPFiles Dynamic;
  THTTPVirtualHosts Hosts;

private:
  void Write(const std::string& Name, const std::string& Content)
  {
    Folder.WriteFile("root/" + Name, Content);
  }
};

} // namespace corvalin::test
