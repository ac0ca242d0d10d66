// "download": the download test for any client the web server's access
// lists let through (no session), within the process's test slots.
#pragma once

#include "httpserver/httpservermodule.h"

namespace corvalin
{

class THTTPServerModuleTestDownload : public THTTPServerModule
{
public:
  THTTPServerModuleTestDownload() : THTTPServerModule("download") {}
  void HandleRequest(THTTPConnection& Request) override;
};

} // namespace corvalin
