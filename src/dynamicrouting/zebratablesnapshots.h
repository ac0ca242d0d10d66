// The route tables' listings for the web tools. The tables belong to the
// zebra control thread, which may come and go (the zebra server is made with
// the router services and freed at the stop) while a web request reads; so a
// listing is taken on the control thread itself: the request posts its work
// there and waits for the answer with a bound. Both tables are listed in the
// same pass, so the two listings show one moment.
//
// The object lives as long as the web tools (made with the dynamic routing
// settings); the control thread is reachable only while the link that its
// services keep beside the zebra server is in place. A request whose work
// is never run (the thread stopped first) gets no answer and times out; the
// work holds its own share of the request, so nothing is left dangling.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

class TZebraRouting;

struct TZebraTableListing
{
  std::vector<std::string> Exchange; // "Corvalin"
  std::vector<std::string> Daemon;   // "Zebra"
  // Routes left out beyond the bound of lines per table.
  int32_t ExchangeLeftOut = 0;
  int32_t DaemonLeftOut = 0;
};

// Which routes of a table a listing holds: a route type number, or one of
// these.
inline constexpr int32_t ZebraListAll = -1;
inline constexpr int32_t ZebraListNone = -2;

class TZebraTableSnapshots
{
public:
  static constexpr uint32_t DefaultTimeoutMs = 2000;
  // Lines per table in one listing: a reply a browser can still show.
  static constexpr size_t MaxLines = 10000;

  using TPoster = std::function<void(std::function<void()> Work)>;

  // Not on the control thread (it would wait for itself). False when no
  // control thread is linked or it did not answer within TimeoutMs.
  bool Take(int32_t ExchangeTypes, int32_t DaemonTypes, TZebraTableListing& Listing,
            uint32_t TimeoutMs = DefaultTimeoutMs);
  // The control thread's side: its two tables ("Corvalin", "Zebra") and how
  // work reaches the thread; null tables unlink.
  void Link(TZebraRouting* Exchange, TZebraRouting* Daemon, TPoster Post);
  bool Linked();

  // On the control thread: the listing itself.
  static void List(TZebraRouting& Exchange, TZebraRouting& Daemon, int32_t ExchangeTypes, int32_t DaemonTypes,
                   TZebraTableListing& Listing);

private:
  TFixedCriticalSection FLock{this};
  TZebraRouting* FExchange = nullptr;
  TZebraRouting* FDaemon = nullptr;
  TPoster FPost;
};

// Kept beside the zebra server (made after it, so it goes first).
class TZebraTableSnapshotsLink
{
public:
  TZebraTableSnapshotsLink(TZebraTableSnapshots& Snapshots, TZebraRouting& Exchange, TZebraRouting& Daemon,
                           TZebraTableSnapshots::TPoster Post)
      : FSnapshots(Snapshots)
  {
    FSnapshots.Link(&Exchange, &Daemon, std::move(Post));
  }
  ~TZebraTableSnapshotsLink() { FSnapshots.Link(nullptr, nullptr, nullptr); }
  TZebraTableSnapshotsLink(const TZebraTableSnapshotsLink&) = delete;
  TZebraTableSnapshotsLink& operator=(const TZebraTableSnapshotsLink&) = delete;

private:
  TZebraTableSnapshots& FSnapshots;
};

} // namespace corvalin
