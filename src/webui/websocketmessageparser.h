// The browser's requests over the "ajaxmessages" websocket: one JSON object
// with "module" (must be "ajaxmessages"), "action" ("attachinstance" or
// "destroyinstance") and "instance" (an array of names). Other keys and
// values of any JSON kind are skipped. The reader never looks past its
// text, nests at most MaxDepth deep, takes at most MaxInstances names of at
// most MaxInstanceLength bytes of printable ASCII without quote or
// backslash (the names go into pushed JSON as they are), and refuses
// anything else: a message it refuses changes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

enum TAjaxWebsocketAction
{
  waNone,
  waAttachInstance,
  waDestroyInstance
};

struct TAjaxWebsocketRequest
{
  TAjaxWebsocketAction Action = waNone;
  std::vector<std::string> Instances;
};

constexpr size_t AjaxWebsocketMaxDepth = 16;
constexpr size_t AjaxWebsocketMaxInstances = 256;
constexpr size_t AjaxWebsocketMaxInstanceLength = 255;

// True for a well-formed request of the module with a known action; false
// (Request emptied) for every other text.
bool ParseAjaxWebsocketRequest(std::string_view Text, TAjaxWebsocketRequest& Request);

} // namespace corvalin
