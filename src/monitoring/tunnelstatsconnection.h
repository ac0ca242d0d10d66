// One monitoring client of the statistics stream: its watched object, its
// protocol level, the ids it has been told for full names, and its socket
// (non-blocking). Lives on the writer thread only.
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
#include <unordered_map>

namespace corvalin
{

// The web session the HTTP module made for the client: kept alive while the
// client watches (extended now and then), deleted with the connection.
struct TStatsMonitorSession
{
  std::function<void()> Extend;
  std::function<void()> Delete;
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
                                       TStatsMonitorSession Session, const TRandomSource& Random);
  ~TTunnelStatsOutputV2writerConnection();
  TTunnelStatsOutputV2writerConnection(const TTunnelStatsOutputV2writerConnection&) = delete;
  TTunnelStatsOutputV2writerConnection& operator=(const TTunnelStatsOutputV2writerConnection&) = delete;

  const std::string& Object() const { return FObject; }
  const std::string& User() const { return FUser; }
  int32_t Level() const { return FLevel; }

  // "N id name" the first time, then Letter + " id value".
  void SendValue(char Letter, std::string_view FullName, std::string_view Value);
  // "D prefix"; every name that begins with the prefix is forgotten.
  void SendDelete(std::string_view Prefix);
  // Sends what waits; true when nothing waits any more.
  bool Flush();
  // The socket failed or the client fell too far behind.
  bool Failed() const { return FFailed; }

private:
  void SendLine(std::string_view A, std::string_view B, std::string_view C);

  std::string FUser;
  std::string FObject;
  std::unique_ptr<TBasicTCPSocket> FSocket;
  int32_t FLevel;
  TStatsMonitorSession FSession;
  const TRandomSource& FRandom;
  std::unordered_map<std::string, int32_t> FIDs;
  int32_t FNextID = 0;
  std::string FPending;
  bool FFailed = false;
};

} // namespace corvalin
