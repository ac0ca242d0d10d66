// The tools and widgets as one service of the daemon: the registry with its
// worker set, made once when the first tool module is created and stopped
// (every worker ended) before the message bus goes.
#pragma once

namespace corvalin
{

class TAjaxToolRegistry;
struct TServiceContext;

// Found among Context's services, or created (with the message bus and the
// configuration of Context) and provided.
TAjaxToolRegistry& ProvideAjaxToolRegistry(TServiceContext& Context);

} // namespace corvalin
