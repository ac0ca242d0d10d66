// The process's one asynchronous, caching DNS stub resolver. Callers never
// wait for the network: Query registers a question and returns its request
// id at once; the resolver thread sends it over UDP to the one nameserver,
// repeats it and stores the answer; callers poll IsAnswered or WaitForAnswer
// and read the values with GetAnswers or GetFirstAnswer.
//
// A reply counts only when it comes from the nameserver's address and port,
// carries the id of a question that is waiting for it, is marked as a reply
// and repeats that question exactly. Ids and the source port are drawn from
// the operating system's cryptographic random source, so an off-path sender
// has to guess 31 bits to slip a reply in.
#pragma once

#include "foundation/randomgenerator.h"

#include "foundation/caches.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomtoken.h"
#include "foundation/uniquedescriptor.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// One question and its answer.
class TResolverEntry
{
public:
  std::string Name;
  // "type value" lines in answer order.
  std::vector<std::string> Answers;
  // Replaces ".in-addr.arpa" / ".ip6.arpa" after a reversed address.
  std::string ReverseZone;
  int32_t RequestId = 0;
  // Seconds of the resolver's clock.
  int64_t Created = 0;
  int64_t NextRetry = 0;
  int64_t Deadline = 0;
  int64_t CacheExpiry = 0;
  int32_t QueryType = 0;
  uint32_t KeyHash = 0;
  bool Answered = false;
  bool Failed = false;
  bool InUse = false;

  // The name that goes on the wire (a reversed address for an address).
  std::string QueryName;
  // Sent again every 2 s until answered (time-outs of 3 s and more).
  bool Repeated = false;
  // A question went out since the last reply was taken; only then does a
  // reply count.
  bool AwaitingReply = false;
  // The next entry whose key has the same hash: the key index holds the
  // first, the others hang off it.
  TResolverEntry* SameHashNext = nullptr;
};

class TDNSResolverThread : public TVThread
{
public:
  static constexpr uint16_t DefaultNameserverPort = 53;
  // Beyond this many entries the least recently used one makes room, so the
  // id space never runs full.
  static constexpr int32_t MaxEntries = 8192;
  // Entries looked at per pass for expiry and for retries.
  static constexpr int32_t EntriesPerPass = 16;

  // Device: the interface the UDP socket is bound to; empty for none. Clock
  // gives the seconds of every time-out; Random the ids and the source port
  // (unpredictable bytes); Draw the sends left out on purpose.
  explicit TDNSResolverThread(std::string Device, const TClockSource& Clock = TClockSource::Real(),
                              TRandomFill Random = FillSecureRandom,
                              const TRandomSource& Draw = TRandomSource::Real());
  // Stops the thread and frees every entry.
  ~TDNSResolverThread() override;

  // An IPv4 address text or a host name the operating system resolves; read
  // when the thread opens its socket, so set it before Start.
  void SetNameserver(const std::string& Address);
  // Host order; for tests and for nameservers on another port.
  void SetNameserverPort(uint16_t Port);

  // The request id of the question (Name, QType, ReverseZone): an existing
  // one when the same question is known, else a new one, sent at once. The
  // question is sent again for a known one when Force is set or its last
  // answer was an error. -1 when the name cannot be put on the wire.
  int32_t Query(const std::string& Name, int32_t QType, int32_t TimeoutS, int32_t CacheLifetimeS,
                const std::string& ReverseZone, bool Force);
  // True once an answer (positive or an error) has arrived.
  bool IsAnswered(int32_t Id);
  // Checks every 50 ms until answered or TimeoutMs has run out; below 50 ms
  // it checks exactly once and does not sleep. A waiting thread that is told
  // to terminate stops waiting (false) at its next check.
  bool WaitForAnswer(int32_t Id, int32_t TimeoutMs);
  // The values of the answer lines of type QType (every line for QType below
  // 1), in answer order; empty while unanswered.
  void GetAnswers(int32_t QType, int32_t Id, std::vector<std::string>& List);
  // The first such value; false (and Value empty) when there is none.
  bool GetFirstAnswer(std::string& Value, int32_t QType, int32_t Id);

protected:
  void Execute() override;

  // The steps of Execute, for subclasses that drive the resolver themselves.
  // Opens the socket: up to 30 attempts, 1000 ms apart.
  bool OpenSocket();
  // Expiry of cached entries, retries and time-outs of pending ones.
  void ServicePass();
  // Takes one waiting datagram, if any; true when there was one.
  bool ReceiveAnswer();
  void HandleDatagram(std::string_view Datagram);
  // One question in five is held back on its first send (the retries make up
  // for it); never one that will not be repeated.
  virtual bool SkipThisSend();

private:
  int64_t Now() const;
  TResolverEntry* FindById(int32_t Id);
  TResolverEntry* FindByKey(uint32_t Hash, const std::string& Name, int32_t QType,
                            const std::string& ReverseZone);
  void IndexEntry(TResolverEntry* Entry);
  // Takes the entry out of every structure and frees it.
  void DropEntry(TResolverEntry* Entry);
  bool DrawRequestId(int32_t& Id);
  void SendQuestion(TResolverEntry& Entry);
  bool OpenSocketOnce(int32_t& Error, bool& Unresolvable);
  void BindRandomSourcePort(int Descriptor);

  TFixedCriticalSection FLock{this};
  // Everything below is guarded by FLock, so the three tables may share
  // their node pools.
  TDictionaryMemoryCacheManagers FManagers;
  // Request id -> entry, least recently used last.
  TIntegerCache FEntryCache{&FManagers};
  // Key hash -> the first entry with that hash.
  TIntegerDictionary FKeyIndex{&FManagers};
  // Request id -> entry still waiting for its answer.
  TIntegerCache FPendingCache{&FManagers};
  std::string FNameserver;
  std::string FDevice;
  TUniqueDescriptor FSocket;
  uint16_t FNameserverPort = DefaultNameserverPort;

  const TClockSource& FClock;
  TRandomFill FRandom;
  const TRandomSource& FDraw;
};

} // namespace corvalin
