// A browser's message over the "ajaxmessages" websocket: any text. An
// accepted request has a known action and only names that are safe to put
// into pushed JSON as they are; a refused one leaves nothing behind.
#include "webui/websocketmessageparser.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  TAjaxWebsocketRequest Request;
  const bool Accepted =
      ParseAjaxWebsocketRequest(std::string_view(reinterpret_cast<const char*>(Data), Size), Request);
  if (!Accepted)
  {
    if (Request.Action != waNone || !Request.Instances.empty())
      __builtin_trap();
    return 0;
  }
  if (Request.Action == waNone || Request.Instances.size() > AjaxWebsocketMaxInstances)
    __builtin_trap();
  for (const std::string& Name : Request.Instances)
  {
    if (Name.empty() || Name.size() > AjaxWebsocketMaxInstanceLength || Name.size() > Size)
      __builtin_trap();
    for (const char C : Name)
      if (C <= ' ' || C >= 127 || C == '"' || C == '\\')
        __builtin_trap();
  }
  return 0;
}
