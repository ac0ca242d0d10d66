/*
 * Passes each request to the download test together with the test slots.
 */
#include "httpserver/testdownloadmodule.h"

#include "httpserver/downloadtest.h"

namespace corvalin
{

void THTTPServerModuleTestDownload::HandleRequest(THTTPConnection& Request)
{
  ServeDownloadTest(Request, DownloadTestSlots());
}

} // namespace corvalin
