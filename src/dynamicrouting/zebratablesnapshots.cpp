/*
 * Gets text listings of two route tables from the thread that owns them to a caller on another
 * thread. Take posts a call of List through FPost and waits for the request's event; List fills
 * both halves through ListTable. FLock guards the link, which Link sets or clears as a whole.
 */
#include "dynamicrouting/zebratablesnapshots.h"

#include "dynamicrouting/zebrarouting.h"
#include "foundation/eventobject.h"

#include <memory>

namespace corvalin
{

namespace
{

struct TListingRequest
{
  int32_t ExchangeTypes;
  int32_t DaemonTypes;
  TZebraTableListing Listing;
  TEventObject Done{true, false};
};

void ListTable(TZebraRouting& Table, int32_t Types, std::vector<std::string>& Lines, int32_t& LeftOut)
{
  if (Types == ZebraListNone)
    return;
  Lines = Types == ZebraListAll ? Table.GetAllRoutesAsText() : Table.GetRoutesOfTypeAsText(Types);
  // A table of 10250 routes keeps its first 10000 lines and reports 250 left out.
  if (Lines.size() > TZebraTableSnapshots::MaxLines)
  {
    LeftOut = int32_t(Lines.size() - TZebraTableSnapshots::MaxLines);
    Lines.resize(TZebraTableSnapshots::MaxLines);
  }
}

} // namespace

void TZebraTableSnapshots::List(TZebraRouting& Exchange, TZebraRouting& Daemon, int32_t ExchangeTypes,
                                int32_t DaemonTypes, TZebraTableListing& Listing)
{
  ListTable(Exchange, ExchangeTypes, Listing.Exchange, Listing.ExchangeLeftOut);
  ListTable(Daemon, DaemonTypes, Listing.Daemon, Listing.DaemonLeftOut);
}

bool TZebraTableSnapshots::Take(int32_t ExchangeTypes, int32_t DaemonTypes, TZebraTableListing& Listing,
                                uint32_t TimeoutMs)
{
  auto Request = std::make_shared<TListingRequest>();
  Request->ExchangeTypes = ExchangeTypes;
  Request->DaemonTypes = DaemonTypes;
  {
    // Held over the check and the post, so Link cannot clear the pointers in between; released
    // before the wait, so the lock is not held while the tables are listed.
    TLockGuard Guard(FLock);
    if (FExchange == nullptr || FDaemon == nullptr || !FPost)
      return false;
    TZebraRouting* Exchange = FExchange;
    TZebraRouting* Daemon = FDaemon;
    FPost(
        [Request, Exchange, Daemon]
        {
          List(*Exchange, *Daemon, Request->ExchangeTypes, Request->DaemonTypes, Request->Listing);
          // Signalled last, because the waiter moves the listing out as soon as it wakes.
          Request->Done.SetEvent();
        });
  }
  // After a timeout the caller's Listing is unchanged: late work fills only Request.
  if (Request->Done.WaitFor(TimeoutMs) != wrSignaled)
    return false;
  Listing = std::move(Request->Listing);
  return true;
}

void TZebraTableSnapshots::Link(TZebraRouting* Exchange, TZebraRouting* Daemon, TPoster Post)
{
  TLockGuard Guard(FLock);
  // One null table drops everything, which is why Linked needs to test only FExchange.
  const bool Linking = Exchange != nullptr && Daemon != nullptr;
  FExchange = Linking ? Exchange : nullptr;
  FDaemon = Linking ? Daemon : nullptr;
  FPost = Linking ? std::move(Post) : nullptr;
}

bool TZebraTableSnapshots::Linked()
{
  TLockGuard Guard(FLock);
  return FExchange != nullptr;
}

} // namespace corvalin
