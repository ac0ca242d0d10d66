#include "monitoring/tunnelstatsconnection.h"

#include "foundation/log.h"

#include <algorithm>
#include <charconv>
#include <exception>

namespace corvalin
{

TTunnelStatsOutputV2writerConnection::TTunnelStatsOutputV2writerConnection(
    std::string User, std::string Object, std::unique_ptr<TBasicTCPSocket> Socket, int32_t Level,
    TStatsMonitorSession Session, const TRandomSource& Random, TStatsIdTables* Tables)
    : FUser(std::move(User)), FObject(std::move(Object)), FSocket(std::move(Socket)), FLevel(Level),
      FSession(std::move(Session)), FRandom(Random), FTables(Tables)
{
}

TTunnelStatsOutputV2writerConnection::~TTunnelStatsOutputV2writerConnection()
{
  if (FTables)
    FTables->Entries -= FCharged;
  if (FSocket)
    FSocket->Close();
  if (FSession.Delete)
  {
    try
    {
      FSession.Delete();
    }
    catch (const std::exception& E)
    {
      LogInternalException("85F729B9C3A40C23", E);
    }
  }
}

void TTunnelStatsOutputV2writerConnection::SendValue(char Letter, uint32_t Record, std::string_view FullName,
                                                     std::string_view Value)
{
  if (FFailed)
    return;
  if (Record >= FIDs.size() && !Grow(size_t(Record) + 1))
  {
    FFailed = true;
    FTablesFull = true;
    return;
  }
  int32_t& ID = FIDs[Record];
  // "<id> " without a string per line.
  char Number[16];
  if (ID < 0)
  {
    if (FKnown >= NameLimit)
    {
      FFailed = true;
      return;
    }
    ID = FNextID++;
    ++FKnown;
    char* End = std::to_chars(Number, Number + sizeof(Number) - 1, ID).ptr;
    *End++ = ' ';
    SendLine("N ", std::string_view(Number, size_t(End - Number)), FullName);
  }
  char* End = std::to_chars(Number, Number + sizeof(Number) - 1, ID).ptr;
  *End++ = ' ';
  const char Prefix[] = {Letter, ' ', 0};
  SendLine(Prefix, std::string_view(Number, size_t(End - Number)), Value);
}

bool TTunnelStatsOutputV2writerConnection::Grow(size_t Size)
{
  if (Size > FCharged)
  {
    // Doubling keeps a growing object from reallocating at every new name;
    // near the limit only what is needed is taken.
    size_t Capacity = std::max(Size, 2 * FCharged);
    if (FTables)
    {
      const size_t Others = FTables->Entries - FCharged;
      if (Others + Capacity > FTables->Limit)
        Capacity = Size;
      if (Others + Capacity > FTables->Limit)
        return false;
      FTables->Entries = Others + Capacity;
    }
    FIDs.reserve(Capacity);
    FCharged = Capacity;
  }
  FIDs.resize(Size, -1);
  return true;
}

void TTunnelStatsOutputV2writerConnection::SendDelete(std::string_view Prefix)
{
  if (FFailed)
    return;
  SendLine("D ", "", Prefix);
}

void TTunnelStatsOutputV2writerConnection::Forget(uint32_t Record)
{
  // Ids are not handed out again: the record's next value gets a new one.
  if (Record < FIDs.size() && FIDs[Record] >= 0)
  {
    FIDs[Record] = -1;
    --FKnown;
  }
}

bool TTunnelStatsOutputV2writerConnection::Flush()
{
  if (FFailed || !FSocket)
    return true;
  if (FPending.empty())
    return true;
  const int32_t Sent = FSocket->Send(FPending.data(), int32_t(FPending.size()));
  if (Sent < 0)
  {
    FFailed = true;
    return true;
  }
  FPending.erase(0, size_t(Sent));
  return FPending.empty();
}

void TTunnelStatsOutputV2writerConnection::SendLine(std::string_view A, std::string_view B,
                                                    std::string_view C)
{
  if (!FSocket)
    return;
  // About once in a thousand lines the watching client's session is renewed.
  if (FSession.Extend && FRandom.NextInRange(0, 1000) == 1)
    FSession.Extend();
  if (FFailed)
    return;
  // Lines gather and go out together when the writer has drained its queue
  // (one send for many values instead of one each), or once a chunk is full.
  FPending.append(A).append(B).append(C).append("\r\n");
  if (FPending.size() >= FlushChunk)
    Flush();
  if (FPending.size() > PendingLimit)
    FFailed = true;
}

} // namespace corvalin
