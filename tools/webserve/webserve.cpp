// corvalin-webserve: the web server's file replies and the download test
// generator behind a plain test listener on 127.0.0.1, so that real clients
// (curl, gzip, md5sum) and the benchmarks can drive them before the
// daemon's own listener serves them. Never part of the daemon.
//
//   corvalin-webserve WEBROOT [--disk] [--redirect] [--port N] [--send-timeout MS] [--websocket-echo]
//                     [--tls CERT.pem KEY.pem]
//
// Caches WEBROOT (with --disk: reads every file from disk instead), prints
// "listening on 127.0.0.1:PORT" and serves until SIGINT or SIGTERM. With
// --tls the daemon's own listener and connection threads serve HTTPS with
// that certificate instead (no per-address limit), as the benchmarks
// compare them with other servers:
//   /exec?module=download&delay=..&speed=..&size=..   the download test
//   /exec?module=hello                                a short text
//   websocket upgrades naming "echo" (--websocket-echo) every message sent back
//   anything else                                     the web root's files
#include "foundation/log.h"
#include "foundation/memorycertstorage.h"
#include "foundation/textfile.h"
#include "foundation/tlssessionpool.h"
#include "httpserver/cachedfiles.h"
#include "httpserver/downloadtest.h"
#include "httpserver/httpserverlistener.h"
#include "httpserver/httpservermodule.h"
#include "httpserver/testdownloadmodule.h"
#include "httpserver/virtualhosts.h"
#include "tests/httpserver/testwebserver.h"
#include "tests/httpserver/websocketecho.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace
{

// The daemon's listener on 127.0.0.1, every connection TLS; serves until
// the signal.
int ServeTLS(corvalin::THTTPVirtualHostSetup Setup, corvalin::THTTPServerModule& Download,
             corvalin::THTTPServerModule& Hello, const char* Cert, const char* Key, int Port, int SendTimeout,
             sigset_t& Stop)
{
  corvalin::TElMemoryCertStorage Certificates;
  bool Loaded = false;
  try
  {
    Loaded = Certificates.LoadFromBufferPEM(corvalin::FileToString(Cert), corvalin::FileToString(Key)) == 1;
  }
  catch (const std::system_error&)
  {
  }
  if (!Loaded)
  {
    std::fprintf(stderr, "no certificate with its key in %s and %s\n", Cert, Key);
    return 2;
  }
  corvalin::TElSessionPool Sessions;
  Setup.CertStorage = &Certificates;
  Setup.SessionPool = &Sessions;
  corvalin::THTTPServerListenerThread Listener(nullptr);
  Listener.VirtualHosts().AddHost("", Setup);
  Listener.VirtualHosts().RegisterModule(Download);
  Listener.VirtualHosts().RegisterModule(Hello);
  corvalin::THTTPServerTimeouts Timeouts;
  Timeouts.SendMs = SendTimeout;
  Listener.SetTimeouts(Timeouts);
  int32_t Descriptor = -1;
  if (!Listener.RequestBind("127.0.0.1", Port, "", Descriptor, true))
  {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%d\n", Port);
    return 2;
  }
  sockaddr_in Bound{};
  socklen_t Length = sizeof(Bound);
  ::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Bound), &Length);
  const uint16_t BoundPort = ntohs(Bound.sin_port);
  Listener.SetPortKind(BoundPort, corvalin::pkHTTPS);
  Listener.Start();
  std::printf("listening on 127.0.0.1:%u\n", BoundPort);
  std::fflush(stdout);
  int Signal = 0;
  sigwait(&Stop, &Signal);
  Listener.Shutdown(true);
  return 0;
}

// A short answer made per request: what a module's reply costs beyond the
// request loop itself.
class THelloModule : public corvalin::THTTPServerModule
{
public:
  THelloModule() : THTTPServerModule("hello") { SetThrottleFactor(0); }
  void HandleRequest(corvalin::THTTPConnection& Request) override
  {
    Request.SendText("hello from corvalin\n", "text/plain", corvalin::csUTF8);
  }
};

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    std::fprintf(stderr,
                 "usage: %s WEBROOT [--disk] [--redirect] [--port N] [--send-timeout MS] [--websocket-echo] "
                 "[--tls CERT KEY]\n",
                 argv[0]);
    return 2;
  }
  bool Disk = false;
  bool Redirect = false;
  bool Echo = false;
  int Port = 0;
  int SendTimeout = 5000;
  const char* TLSCert = nullptr;
  const char* TLSKey = nullptr;
  for (int i = 2; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc)
    {
      TLSCert = argv[++i];
      TLSKey = argv[++i];
    }
    else if (std::strcmp(argv[i], "--disk") == 0)
      Disk = true;
    else if (std::strcmp(argv[i], "--redirect") == 0)
      Redirect = true;
    else if (std::strcmp(argv[i], "--websocket-echo") == 0)
      Echo = true;
    else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
      Port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--send-timeout") == 0 && i + 1 < argc)
      SendTimeout = std::atoi(argv[++i]);
    else
    {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t Stop;
  sigemptyset(&Stop);
  sigaddset(&Stop, SIGINT);
  sigaddset(&Stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Stop, nullptr);

  corvalin::TStaticCachedHTTPFiles Static;
  corvalin::TDynamicCachedHTTPFiles Dynamic;
  if (!Disk)
    std::fprintf(stderr, "cached %zu files\n", Static.AddDirectory(argv[1], ""));
  Static.Freeze();
  corvalin::RandomDataTable();
  corvalin::THTTPVirtualHostSetup Setup;
  Setup.WebRoot = argv[1];
  Setup.ServeFromDisk = Disk;
  Setup.StaticFiles = &Static;
  Setup.DynamicFiles = &Dynamic;
  Setup.RedirectToIndexFile = Redirect;
  corvalin::THTTPServerModuleTestDownload Download;
  Download.SetThrottleFactor(0);
  THelloModule Hello;
  if (TLSCert)
    return ServeTLS(Setup, Download, Hello, TLSCert, TLSKey, Port, SendTimeout, Stop);
  corvalin::THTTPVirtualHosts Hosts;
  Hosts.AddHost("", Setup);
  Hosts.RegisterModule(Hello);
  Hosts.RegisterModule(Download);
  if (Echo)
    Hosts.RegisterWebsocketSubprotocol("echo", corvalin::test::AcceptEchoWebSocket);
  corvalin::test::TTestWebListener Listener(Hosts, static_cast<uint16_t>(Port), SendTimeout);
  std::printf("listening on 127.0.0.1:%u\n", Listener.Port());
  std::fflush(stdout);
  int Signal = 0;
  sigwait(&Stop, &Signal);
  return 0;
}
