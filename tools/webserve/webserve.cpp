// corvalin-webserve: the web server's file replies and the download test
// generator behind a plain test listener on 127.0.0.1, so that real clients
// (curl, gzip, md5sum) and the benchmarks can drive them before the
// daemon's own listener serves them. Never part of the daemon.
//
//   corvalin-webserve WEBROOT [--disk] [--redirect] [--port N] [--send-timeout MS] [--websocket-echo]
//
// Caches WEBROOT (with --disk: reads every file from disk instead), prints
// "listening on 127.0.0.1:PORT" and serves until SIGINT or SIGTERM:
//   /exec?module=download&delay=..&speed=..&size=..   the download test
//   websocket upgrades naming "echo" (--websocket-echo) every message sent back
//   anything else                                     the web root's files
#include "foundation/log.h"
#include "httpserver/cachedfiles.h"
#include "httpserver/downloadtest.h"
#include "httpserver/httpservermodule.h"
#include "httpserver/testdownloadmodule.h"
#include "httpserver/virtualhosts.h"
#include "tests/httpserver/testwebserver.h"
#include "tests/httpserver/websocketecho.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    std::fprintf(
        stderr, "usage: %s WEBROOT [--disk] [--redirect] [--port N] [--send-timeout MS] [--websocket-echo]\n",
        argv[0]);
    return 2;
  }
  bool Disk = false;
  bool Redirect = false;
  bool Echo = false;
  int Port = 0;
  int SendTimeout = 5000;
  for (int i = 2; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "--disk") == 0)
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
  corvalin::THTTPVirtualHosts Hosts;
  Hosts.AddHost("", Setup);
  corvalin::THTTPServerModuleTestDownload Download;
  Download.SetThrottleFactor(0);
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
