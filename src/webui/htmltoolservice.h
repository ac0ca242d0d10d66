// The plain HTML tools as one service of the daemon: their registry, made
// once when the module "configtools" is created.
#pragma once

namespace corvalin
{

class THTMLToolRegistry;
struct TServiceContext;

// Found among Context's services, or created (with the configuration of
// Context) and provided.
THTMLToolRegistry& ProvideHTMLToolRegistry(TServiceContext& Context);

} // namespace corvalin
