/*
 * Makes a limiter only when none is published yet, so the first service to ask creates it and
 * later ones get the same object.
 */
#include "appliance/sharedconnectionlimiter.h"

#include "appliance/serviceslots.h"
#include "foundation/connectionlimiter.h"
#include "foundation/lifetimemanager.h"
#include "foundation/processwide.h"

namespace corvalin
{

TConnectionLimiter& SharedConnectionLimiter(TServiceContext& Context)
{
  if (TConnectionLimiter* Published = ProcessConnectionLimiter().Get())
    return *Published;
  TConnectionLimiter& Limiter = Context.Lifetime.Make<TConnectionLimiter>();
  // Made after the limiter: the lifetime manager frees in reverse, so the guard goes before the
  // object it refers to.
  Context.Lifetime.Make<TPublishGuard<TConnectionLimiter>>(ProcessConnectionLimiter(), &Limiter);
  return Limiter;
}

} // namespace corvalin
