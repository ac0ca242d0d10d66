/*
 * Keeps every question as one heap entry reachable through three tables: by request id, by hash of
 * its key, and, until it is answered, in a pending list. Query creates or finds the entry and
 * sends it from the caller's thread. The resolver thread then alternates between ServicePass,
 * which expires, retries and times out entries, and reading a datagram, which HandleDatagram
 * matches to its entry by id. Callers see only ids and look the entry up again on each call, since
 * it may be freed between two calls. The helpers that find, index, drop or send entries take no
 * lock themselves and rely on the caller holding FLock.
 */
#include "foundation/dnsresolver.h"

#include "foundation/currentthread.h"
#include "foundation/dnspacket.h"
#include "foundation/easypolls.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/randomgenerator.h"
#include "foundation/socketoptions.h"
#include "foundation/stringhashes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace corvalin
{

namespace
{

constexpr int32_t OpenAttempts = 30;
constexpr uint32_t OpenRetryMs = 1000;
constexpr int64_t RetryIntervalS = 2;
constexpr int64_t ErrorLifetimeS = 5;
constexpr int32_t SourcePortDraws = 8;
constexpr int32_t IdDraws = 64;
constexpr int32_t WaitStepMs = 50;

// The operating system's host lookup, IPv4 only.
bool LookupIPv4(const std::string& Name, uint32_t& Address)
{
  if (Name.empty())
    return false;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo from listing the same address once per type. Only the first
  // result is used, and s_addr is already in network order.
  Hints.ai_socktype = SOCK_DGRAM;
  addrinfo* Result = nullptr;
  if (getaddrinfo(Name.c_str(), nullptr, &Hints, &Result) != 0 || !Result)
    return false;
  Address = reinterpret_cast<const sockaddr_in*>(Result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(Result);
  return true;
}

uint16_t DrawWord(const TRandomFill& Random)
{
  uint8_t Bytes[2];
  Random(Bytes, sizeof Bytes);
  return static_cast<uint16_t>(Bytes[0] << 8 | Bytes[1]);
}

} // namespace

// Clock and Draw are kept as references, so both must outlive the resolver.
TDNSResolverThread::TDNSResolverThread(std::string Device, const TClockSource& Clock, TRandomFill Random,
                                       const TRandomSource& Draw)
    : TVThread("TDNSResolverThread"), FDevice(std::move(Device)), FClock(Clock), FRandom(std::move(Random)),
      FDraw(Draw)
{
}

TDNSResolverThread::~TDNSResolverThread()
{
  // The thread has to be gone before the tables are emptied, because its passes use the same
  // entries.
  Terminate();
  WaitFor();
  TLockGuard Guard(FLock);
  // The pending list and the key index only borrow the entries. The id cache is the owner, so the
  // delete happens there alone and each entry is freed once.
  while (FPendingCache.RemoveOldest())
  {
  }
  FKeyIndex.Clear();
  while (void* Entry = FEntryCache.RemoveOldest())
    delete static_cast<TResolverEntry*>(Entry);
}

void TDNSResolverThread::SetNameserver(const std::string& Address)
{
  TLockGuard Guard(FLock);
  FNameserver = Address;
}

void TDNSResolverThread::SetNameserverPort(uint16_t Port)
{
  TLockGuard Guard(FLock);
  FNameserverPort = Port;
}

int64_t TDNSResolverThread::Now() const
{
  return FClock.Milliseconds() / 1000;
}

// The lookup also marks the entry as recently used, so an id that is still being polled moves away
// from eviction.
TResolverEntry* TDNSResolverThread::FindById(int32_t Id)
{
  void* Entry;
  return FEntryCache.TryGetValue(Id, Entry, true) ? static_cast<TResolverEntry*>(Entry) : nullptr;
}

TResolverEntry* TDNSResolverThread::FindByKey(uint32_t Hash, const std::string& Name, int32_t QType,
                                              const std::string& ReverseZone)
{
  void* First;
  if (!FKeyIndex.TryGetValue(static_cast<int32_t>(Hash), First))
    return nullptr;
  // Equal hashes do not make equal questions: the whole key decides.
  for (auto* Entry = static_cast<TResolverEntry*>(First); Entry; Entry = Entry->SameHashNext)
    if (Entry->Name == Name && Entry->QueryType == QType && Entry->ReverseZone == ReverseZone)
      return Entry;
  return nullptr;
}

void TDNSResolverThread::IndexEntry(TResolverEntry* Entry)
{
  void* Found;
  if (!FKeyIndex.TryGetValue(static_cast<int32_t>(Entry->KeyHash), Found))
  {
    FKeyIndex.Add(static_cast<int32_t>(Entry->KeyHash), Entry);
    return;
  }
  // A newcomer goes in second place, which leaves the index's own value untouched: with A -> C
  // stored, adding B gives A -> B -> C.
  auto* First = static_cast<TResolverEntry*>(Found);
  Entry->SameHashNext = First->SameHashNext;
  First->SameHashNext = Entry;
}

// The pointer is dead after this call. An answered entry has already left the pending list, so
// that removal may find nothing.
void TDNSResolverThread::DropEntry(TResolverEntry* Entry)
{
  FEntryCache.Remove(Entry->RequestId);
  FPendingCache.Remove(Entry->RequestId);
  const auto Hash = static_cast<int32_t>(Entry->KeyHash);
  void* Found;
  if (FKeyIndex.TryGetValue(Hash, Found))
  {
    auto* First = static_cast<TResolverEntry*>(Found);
    if (First == Entry)
    {
      // The index points at the first entry of the chain, so dropping A from A -> B -> C stores
      // the hash again with B.
      FKeyIndex.Remove(Hash);
      if (Entry->SameHashNext)
        FKeyIndex.Add(Hash, Entry->SameHashNext);
    }
    else
    {
      TResolverEntry* Before = First;
      while (Before->SameHashNext && Before->SameHashNext != Entry)
        Before = Before->SameHashNext;
      if (Before->SameHashNext == Entry)
        Before->SameHashNext = Entry->SameHashNext;
    }
  }
  delete Entry;
}

// Query makes room first, so at most 8191 of the 32767 usable ids are taken and a draw misses
// about one time in four at worst. Running out of all 64 draws is therefore very unlikely, and
// Query then returns -1.
bool TDNSResolverThread::DrawRequestId(int32_t& Id)
{
  for (int32_t Draw = 0; Draw < IdDraws; ++Draw)
  {
    Id = DrawWord(FRandom) & 0x7FFF;
    if (Id != 0x7FFF && !FEntryCache.Contains(Id, false))
      return true;
  }
  return false;
}

int32_t TDNSResolverThread::Query(const std::string& Name, int32_t QType, int32_t TimeoutS,
                                  int32_t CacheLifetimeS, const std::string& ReverseZone, bool Force)
{
  const uint32_t Hash = HashStringELF(Name + "#" + std::to_string(QType) + "#" + ReverseZone);
  TLockGuard Guard(FLock);
  const int64_t Current = Now();
  if (TResolverEntry* Known = FindByKey(Hash, Name, QType, ReverseZone))
  {
    // The last second still counts: an entry made at second 100 with a lifetime of 60 is reused
    // through second 160.
    if (Known->CacheExpiry >= Current)
    {
      // Sending again changes neither the expiry nor the pending list, and an earlier answer stays
      // readable until a new reply replaces it.
      if (Force || Known->Failed)
        SendQuestion(*Known);
      return Known->RequestId;
    }
    DropEntry(Known); // outlived its cache lifetime: ask anew
  }

  // Checked before room is made, so a name that cannot be encoded costs no cached entry.
  std::string QueryName = DNSQueryName(Name, ReverseZone);
  if (EncodeDNSName(QueryName).empty())
    return -1;
  while (FEntryCache.Count() >= MaxEntries)
    DropEntry(static_cast<TResolverEntry*>(FEntryCache.GetOldestValue()));
  int32_t Id;
  if (!DrawRequestId(Id))
    return -1;

  auto* Entry = new TResolverEntry();
  Entry->Name = Name;
  Entry->ReverseZone = ReverseZone;
  Entry->QueryName = std::move(QueryName);
  Entry->RequestId = Id;
  Entry->QueryType = QType;
  Entry->KeyHash = Hash;
  Entry->InUse = true;
  Entry->Created = Current;
  Entry->Deadline = Current + TimeoutS;
  // The lifetime runs from the question, not from the arrival of the answer.
  Entry->CacheExpiry = Current + CacheLifetimeS;
  // Three seconds is the shortest time-out that leaves room for a retry. Asked at second 10, the
  // retry falls due once the clock passes 12, so at 13, and the entry is dropped at 14. With a
  // time-out of 2 it would be dropped at 13, before any retry.
  Entry->Repeated = TimeoutS >= 3;
  // The 1000 seconds put the retry far beyond the deadline of a short time-out, so such a question
  // is never repeated by ServicePass.
  Entry->NextRetry = Entry->Repeated ? Current + RetryIntervalS : Current + 1000;
  FEntryCache.Add(Id, Entry);
  FPendingCache.Add(Id, Entry);
  IndexEntry(Entry);
  // The lock is still held, so even an immediate reply is handled only after the entry stands in
  // all three tables.
  SendQuestion(*Entry);
  return Id;
}

bool TDNSResolverThread::SkipThisSend()
{
  return FDraw.NextInRange(0, 5) == 4;
}

void TDNSResolverThread::SendQuestion(TResolverEntry& Entry)
{
  Entry.AwaitingReply = true;
  if (Entry.Repeated && SkipThisSend())
    return;
  if (!FSocket.Valid())
    return; // not open yet: the retries send it
  // Each repeat carries the same id and question, so a late reply to an earlier send is accepted
  // as well.
  const std::string Packet = BuildDNSQuery(static_cast<uint16_t>(Entry.RequestId), Entry.QueryName,
                                           static_cast<uint16_t>(Entry.QueryType));
  // Only an interrupted call is repeated here. Any other failure is treated like a lost packet and
  // left to the retries or the deadline.
  ssize_t Sent;
  do
    Sent = ::send(FSocket.Get(), Packet.data(), Packet.size(), MSG_NOSIGNAL);
  while (Sent < 0 && errno == EINTR);
}

bool TDNSResolverThread::IsAnswered(int32_t Id)
{
  TLockGuard Guard(FLock);
  const TResolverEntry* Entry = FindById(Id);
  return Entry && Entry->Answered;
}

// The lock is held only inside each check, not during the sleeps. With TimeoutMs 120 the checks
// fall at 0, 50 and 100 ms, and the next step would take Left to -30, so it gives up there. An
// entry dropped meanwhile simply reads as unanswered.
bool TDNSResolverThread::WaitForAnswer(int32_t Id, int32_t TimeoutMs)
{
  int32_t Left = TimeoutMs;
  for (;;)
  {
    if (IsAnswered(Id))
      return true;
    Left -= WaitStepMs;
    // A thread told to end has no use for the answer: a stop must not wait
    // out the lookup of a name nobody answers.
    if (Left < 0 || CurrentThreadTerminated())
      return false;
    FClock.Sleep(WaitStepMs);
  }
}

void TDNSResolverThread::GetAnswers(int32_t QType, int32_t Id, std::vector<std::string>& List)
{
  List.clear();
  TLockGuard Guard(FLock);
  const TResolverEntry* Entry = FindById(Id);
  if (!Entry || !Entry->Answered)
    return;
  for (const std::string& Line : Entry->Answers)
  {
    // A line such as "5 example.org" splits into type 5 and its value. A record that was cut off
    // is stored as "1 " and yields an empty string, so GetFirstAnswer can return true with an
    // empty Value.
    const size_t Space = Line.find(' ');
    if (QType < 1 || std::atoi(Line.substr(0, Space).c_str()) == QType)
      List.push_back(Space == std::string::npos ? std::string() : Line.substr(Space + 1));
  }
}

bool TDNSResolverThread::GetFirstAnswer(std::string& Value, int32_t QType, int32_t Id)
{
  std::vector<std::string> List;
  GetAnswers(QType, Id, List);
  Value = List.empty() ? std::string() : List.front();
  return !List.empty();
}

void TDNSResolverThread::Execute()
{
  SetStarted();
  if (!OpenSocket())
    return;
  // The poll keeps the raw descriptor, so it can be set up only after the socket has been opened.
  TEasyPoll Poll(FSocket.Get(), false);
  while (!Terminated())
  {
    ServicePass();
    // An error event (an ICMP answer on the connected socket) is read too:
    // the receive clears it.
    if (Poll.Wait(100) != WaitTimeout)
      ReceiveAnswer();
  }
}

bool TDNSResolverThread::OpenSocket()
{
  for (int32_t Attempt = 0; Attempt < OpenAttempts; ++Attempt)
  {
    // The pause is cut into steps of 100 ms so that a stop request is noticed quickly. The first
    // attempt does not wait.
    for (uint32_t Slept = 0; Attempt > 0 && Slept < OpenRetryMs && !Terminated(); Slept += 100)
      FClock.Sleep(100);
    if (Terminated())
      return false;
    int32_t Error = 0;
    bool Unresolvable = false;
    if (OpenSocketOnce(Error, Unresolvable))
      return true;
    // A nameserver that cannot be resolved ends the attempts at once, and with them the thread.
    // Other failures are tried again.
    if (Unresolvable)
    {
      Log(lsCritical, "DNS resolver unable to resolve nameserver");
      return false;
    }
    if (Error != 0)
      LogFmt(lsCritical, "TDNSResolverThread failed to bind socket ", Error);
  }
  // Without a socket nothing could ever be answered; callers see time-outs.
  return false;
}

bool TDNSResolverThread::OpenSocketOnce(int32_t& Error, bool& Unresolvable)
{
  TUniqueDescriptor Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!Socket.Valid())
    return false;
  std::string Server;
  uint16_t Port;
  {
    // Copied under the lock, since the setters may run on another thread.
    TLockGuard Guard(FLock);
    Server = FNameserver;
    Port = FNameserverPort;
  }
  // The host lookup may take long: it runs without the lock, so callers
  // never wait for it.
  uint32_t Address;
  if (!StrToIPv4(Server, Address) && !LookupIPv4(Server, Address))
  {
    Unresolvable = true;
    return false;
  }
  if (!FDevice.empty())
    BindSocketToDevice(Socket.Get(), FDevice);
  BindRandomSourcePort(Socket.Get());
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = Address;
  // Connecting a UDP socket sends nothing. It makes the kernel pass on only datagrams from this
  // address and port, and lets send and recv work without naming the peer.
  if (::connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0)
  {
    Error = errno;
    return false;
  }
  // Callers of Query test and use FSocket under the lock, so it is handed over under the lock too.
  TLockGuard Guard(FLock);
  FSocket = std::move(Socket);
  return true;
}

void TDNSResolverThread::BindRandomSourcePort(int Descriptor)
{
  for (int32_t Draw = 0; Draw < SourcePortDraws; ++Draw)
  {
    const uint16_t Port = DrawWord(FRandom);
    // Ports below 1024 normally need privileges. Such a draw still uses up one of the eight.
    if (Port < 1024)
      continue;
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_port = htons(Port);
    Local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(Descriptor, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) == 0)
      return;
  }
  // Every draw was taken: connect lets the kernel pick, which randomises too.
}

void TDNSResolverThread::ServicePass()
{
  TLockGuard Guard(FLock);
  const int64_t Current = Now();
  for (int32_t I = 0; I < EntriesPerPass; ++I)
  {
    auto* Oldest = static_cast<TResolverEntry*>(FEntryCache.GetOldestValue());
    // The walk follows recency of use, not expiry, and stops at the first entry still valid.
    // Expired ones behind it wait for a later pass or for Query, which checks the expiry itself.
    if (!Oldest || Oldest->CacheExpiry >= Current)
      break;
    DropEntry(Oldest);
  }
  // Each pending entry looked at goes to the back of the line, so that one
  // waiting for its retry does not hold up the others.
  const int32_t Pending = std::min(FPendingCache.Count(), EntriesPerPass);
  for (int32_t I = 0; I < Pending; ++I)
  {
    auto* Entry = static_cast<TResolverEntry*>(FPendingCache.GetOldestValue());
    if (!Entry)
      break;
    if (Entry->Deadline < Current)
    {
      // A time-out frees the whole entry, not just its pending slot: its id becomes unknown and
      // the next Query starts afresh.
      DropEntry(Entry);
      continue;
    }
    if (Entry->NextRetry < Current)
    {
      SendQuestion(*Entry);
      Entry->NextRetry = Current + RetryIntervalS;
    }
    // Called for its second argument alone, which moves the entry to the back.
    FPendingCache.Contains(Entry->RequestId, true);
  }
}

bool TDNSResolverThread::ReceiveAnswer()
{
  char Buffer[DNSMaxDatagram];
  ssize_t Received;
  do
    Received = ::recv(FSocket.Get(), Buffer, sizeof Buffer, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (Received < 0 && errno == EINTR);
  if (Received <= 0)
    return false;
  HandleDatagram(std::string_view(Buffer, static_cast<size_t>(Received)));
  return true;
}

void TDNSResolverThread::HandleDatagram(std::string_view Datagram)
{
  uint16_t Id;
  if (!PeekDNSReplyId(Datagram, Id))
    return;
  TLockGuard Guard(FLock);
  TResolverEntry* Entry = FindById(Id);
  // Stops a duplicate or late reply from overwriting an answer already taken.
  if (!Entry || !Entry->AwaitingReply)
    return;
  TDNSReply Reply;
  // A rejected datagram changes nothing in the entry, which goes on waiting, so a wrong reply
  // cannot end the question.
  if (ParseDNSReply(Datagram, Id, Entry->QueryName, static_cast<uint16_t>(Entry->QueryType), Reply) !=
      drAccepted)
    return;
  Entry->Answered = true;
  Entry->AwaitingReply = false;
  // Ends the retries and the deadline check. From here on only the cache expiry or eviction
  // removes the entry.
  FPendingCache.Remove(Id);
  if (Reply.ResponseCode != 0)
  {
    // Asked again on the next Query; dropped a few seconds from now.
    Entry->Failed = true;
    Entry->Answers.clear();
    Entry->Deadline = Entry->CacheExpiry = Now() + ErrorLifetimeS;
    return;
  }
  Entry->Failed = false;
  Entry->Answers = std::move(Reply.Answers);
}

} // namespace corvalin
