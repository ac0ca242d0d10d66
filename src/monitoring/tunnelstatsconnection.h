// One monitoring client of the statistics stream: its watched object, its
// protocol level, the ids it has been told for the writer's records, and its
// socket (non-blocking). Lives on the writer thread only.
//
// The writer numbers each object's records densely (a removed record's
// number is reused), so the id a client knows for a record is found by
// index, not by hashing its name at every value, and a client's table is as
// long as its own object's records, whatever the other objects hold. All
// tables together are bounded by the writer's TStatsIdTables: a client that
// would grow them past its limit is dropped.
//
// Lines are never torn: they gather in a pending buffer that the writer
// sends once it has drained its queue (or whenever FlushChunk bytes wait),
// and what the socket does not take at once waits there for the next time. A client that lets the
// pending buffer grow past PendingLimit (it reads too slowly or not at all)
// is dropped, like one whose socket failed: a lost "N" line would make every
// later value of that name unreadable, so dropping beats losing lines.
#pragma once

#include "foundation/basictcpsocket.h"
#include "foundation/randomgenerator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// The web session the HTTP module made for the client: kept alive while the
// client watches (extended now and then), deleted with the connection.
struct TStatsMonitorSession
{
  std::function<void()> Extend;
  std::function<void()> Delete;
};

// The writer's count of id table entries over all its connections.
struct TStatsIdTables
{
  size_t Entries = 0;
  size_t Limit = 0;
};

class TTunnelStatsOutputV2writerConnection
{
public:
  static constexpr size_t PendingLimit = 64 * 1024;
  static constexpr size_t FlushChunk = 8 * 1024;
  // Names a connection has ids for; a client of an object with more names
  // than this is dropped (the writer's store is bounded too).
  static constexpr size_t NameLimit = 65536;

  TTunnelStatsOutputV2writerConnection(std::string User, std::string Object,
                                       std::unique_ptr<TBasicTCPSocket> Socket, int32_t Level,
                                       TStatsMonitorSession Session, const TRandomSource& Random,
                                       TStatsIdTables* Tables = nullptr);
  ~TTunnelStatsOutputV2writerConnection();
  TTunnelStatsOutputV2writerConnection(const TTunnelStatsOutputV2writerConnection&) = delete;
  TTunnelStatsOutputV2writerConnection& operator=(const TTunnelStatsOutputV2writerConnection&) = delete;

  const std::string& Object() const { return FObject; }
  const std::string& User() const { return FUser; }
  int32_t Level() const { return FLevel; }

  // "N id name" the first time the client hears of Record, then
  // Letter + " id value".
  void SendValue(char Letter, uint32_t Record, std::string_view FullName, std::string_view Value);
  // "D prefix": the client forgets every name that begins with the prefix;
  // the writer then calls Forget for each such record.
  void SendDelete(std::string_view Prefix);
  // The next value of Record is announced with a new id.
  void Forget(uint32_t Record);
  // Sends what waits; true when nothing waits any more.
  bool Flush();
  // The socket failed or the client fell too far behind.
  bool Failed() const { return FFailed; }
  // It failed because its id table would have grown past the writer's limit.
  bool TablesFull() const { return FTablesFull; }

private:
  // Room for ids of records below Size, charged to the writer's tables.
  bool Grow(size_t Size);
  void SendLine(std::string_view A, std::string_view B, std::string_view C);

  std::string FUser;
  std::string FObject;
  std::unique_ptr<TBasicTCPSocket> FSocket;
  int32_t FLevel;
  TStatsMonitorSession FSession;
  const TRandomSource& FRandom;
  // The client's id by the writer's record number; -1 when not told.
  std::vector<int32_t> FIDs;
  TStatsIdTables* FTables;
  // FIDs' capacity as charged to FTables.
  size_t FCharged = 0;
  bool FTablesFull = false;
  size_t FKnown = 0;
  int32_t FNextID = 0;
  std::string FPending;
  bool FFailed = false;
};

} // namespace corvalin
