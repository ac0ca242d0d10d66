/*
 * Runs one SFTP session on a thread of its own. Channel callbacks put the client's bytes into an
 * inbox and set an event; the thread takes them, cuts them into packets and answers each before it
 * looks at the next. Packets pass a version gate and are then turned into handler calls by type,
 * with open files and directories kept in a numbered table between requests. That table has no
 * lock: the destructor touches it only after the thread has ended.
 */
#include "cli/sftpsubsystem.h"

#include <charconv>

namespace corvalin
{

TSFTPSubsystemThread::TSFTPSubsystemThread(std::shared_ptr<TSSHChannel> Channel,
                                           std::unique_ptr<TSSHSFTPServerHandler> Handler)
    : TVThread("TSFTPSubsystemThread"), FChannel(std::move(Channel)), FHandler(std::move(Handler)),
      FArrived(std::make_shared<TEventObject>(false, false))
{
  // The signal captures the event's shared pointer and not this object, so a callback still
  // running on the connection's thread during destruction sets an event that still exists.
  FInbox = std::make_shared<TSSHChannelInbox>(MaxPendingInput, [Arrived = FArrived] { Arrived->SetEvent(); });
  if (FChannel)
    FChannel->SetHandlers(TSSHChannelInbox::HandlersFor(FInbox));
}

TSFTPSubsystemThread::~TSFTPSubsystemThread()
{
  // Terminate ends the loop and makes the abort check of a blocked Write answer true, and the
  // event cuts the wait slice short. WaitFor has to return before the records below are touched,
  // because Execute works on the same table.
  Terminate();
  FArrived->SetEvent();
  WaitFor();
  if (FChannel)
    FChannel->SetHandlers(TSSHChannelHandlers());
  // Open files and directories go with the session.
  for (auto& [Id, Record] : FHandles)
    if (auto* File = std::get_if<TSFTPFileInfo>(&Record))
      FHandler->CloseHandle(*File);
  FHandles.clear();
}

void TSFTPSubsystemThread::Execute()
{
  SetStarted();
  if (!FChannel)
    return;
  std::string Pending;
  while (!Terminated() && !FBroken)
  {
    // Pending may still hold the head of an unfinished packet, and Take appends behind it. End is
    // only acted on at the bottom of the loop, so whole packets that came with the last bytes are
    // still answered.
    const TSSHChannelInbox::TTaken Taken = FInbox->Take(Pending);
    const bool End = Taken.End || Taken.Closed;
    // The inbox was just emptied, so there is room for what it turned away. Without this call the
    // connection would not learn that it can offer those bytes again.
    if (Taken.Refused)
      FChannel->InputTaken();
    size_t Start = 0;
    std::string_view Payload;
    bool Broken = false;
    while (!FBroken && !Terminated() && TakeSFTPPacket(Pending, Start, Payload, Broken))
    {
      std::string Reply;
      HandlePacket(Payload, Reply);
      // Write may have queued part of the reply when it gives up. The session ends then, since a
      // further packet would land in the middle of a cut one.
      if (!Reply.empty() && !FChannel->Write(
                                Reply, [this] { return Terminated(); }, SendStallTimeoutMs))
        FBroken = true;
    }
    // Cut once after the loop: Start counts from the front of Pending, so erasing inside the loop
    // would shift the bytes it refers to.
    Pending.erase(0, Start);
    FBroken = FBroken || Broken;
    if (End)
      break;
    // Arriving input ends the wait early; otherwise the slice bounds how long a stop request goes
    // unnoticed.
    FArrived->WaitFor(WaitSliceMs);
  }
  // Handlers go first so that nothing more is put into the inbox. Close still lets queued replies
  // leave before the channel shuts.
  FChannel->SetHandlers(TSSHChannelHandlers());
  FChannel->Close(0);
}

std::string TSFTPSubsystemThread::NewHandle(TRecord Record)
{
  // Numbers are not reused while the session lasts (until they wrap).
  while (FHandles.count(FNextHandle) || FNextHandle == 0)
    ++FNextHandle;
  // The client sees this number in decimal, "1" for the first record. After 4294967295 the counter
  // wraps to 0, which the loop above skips. The loop ends because the callers keep the table below
  // MaxHandles.
  const uint32_t Id = FNextHandle++;
  FHandles.emplace(Id, std::move(Record));
  return std::to_string(Id);
}

TSFTPSubsystemThread::THandles::iterator TSFTPSubsystemThread::FindHandle(const std::string& Handle)
{
  uint32_t Id = 0;
  const char* End = Handle.data() + Handle.size();
  const auto [Last, Error] = std::from_chars(Handle.data(), End, Id);
  // The whole text must be one number that fits 32 bits: "", "12x" and "4294967296" all count as
  // unknown handles.
  if (Error != std::errc() || Last != End || Handle.empty())
    return FHandles.end();
  return FHandles.find(Id);
}

TSFTPFileInfo* TSFTPSubsystemThread::FindFile(const std::string& Handle)
{
  auto Found = FindHandle(Handle);
  // A directory's handle gives null as well. The pointer holds until the record is erased, since
  // map entries do not move.
  return Found == FHandles.end() ? nullptr : std::get_if<TSFTPFileInfo>(&Found->second);
}

void TSFTPSubsystemThread::ReplyStatus(uint32_t Id, const TSFTPStatus& Status, std::string& Reply)
{
  Reply += SFTPStatusPacket(Id, Status.Code, Status.Comment);
}

void TSFTPSubsystemThread::HandlePacket(std::string_view Payload, std::string& Reply)
{
  TSFTPRequest Request;
  const TSFTPDecodeResult Result = DecodeSFTPRequest(Payload, Request);
  // Until the exchange is done, anything but a well-formed init breaks the session without a
  // reply, and Execute then leaves its loop.
  if (!FInitialized)
  {
    // The version exchange comes first.
    if (Result != sdOK || Request.Type != fxpInit)
    {
      FBroken = true;
      return;
    }
    FInitialized = true;
    FHandler->Open(SFTPProtocolVersion);
    Reply += SFTPVersionPacket(SFTPProtocolVersion);
    return;
  }
  // A repeated init matches none of these branches and gets no reply.
  if (Result == sdBadMessage)
    ReplyStatus(Request.Id, TSFTPStatus::Fail(fxBadMessage, "Bad message"), Reply);
  else if (Result == sdUnknownType)
    ReplyStatus(Request.Id, TSFTPStatus::Fail(fxOpUnsupported, "Operation unsupported"), Reply);
  else if (Request.Type != fxpInit)
    Dispatch(Request, Reply);
}

void TSFTPSubsystemThread::Dispatch(const TSFTPRequest& Request, std::string& Reply)
{
  const uint32_t Id = Request.Id;
  const TSFTPStatus NoHandle = TSFTPStatus::Fail(fxFailure, "Invalid handle");
  const TSFTPStatus TooMany = TSFTPStatus::Fail(fxFailure, "Too many open files");
  TSFTPAttributes Attributes;
  switch (Request.Type)
  {
  case fxpOpen:
  {
    // Files and directories share this limit. It is checked before the handler is asked, because
    // NewHandle itself refuses nothing.
    if (FHandles.size() >= MaxHandles)
      return ReplyStatus(Id, TooMany, Reply);
    TSFTPFileInfo File;
    const TSFTPStatus Status = FHandler->OpenFile(Request.Path, Request.Flags, File, Attributes);
    if (!Status.OK())
      return ReplyStatus(Id, Status, Reply);
    Reply += SFTPHandlePacket(Id, NewHandle(std::move(File)));
    return;
  }
  case fxpOpenDir:
  {
    if (FHandles.size() >= MaxHandles)
      return ReplyStatus(Id, TooMany, Reply);
    TSFTPListing Listing;
    const TSFTPStatus Status = FHandler->FindFirst(Request.Path, Listing);
    if (!Status.OK())
      return ReplyStatus(Id, Status, Reply);
    Reply += SFTPHandlePacket(Id, NewHandle(std::move(Listing)));
    return;
  }
  case fxpReadDir:
  {
    auto Found = FindHandle(Request.Handle);
    auto* Listing = Found == FHandles.end() ? nullptr : std::get_if<TSFTPListing>(&Found->second);
    if (!Listing)
      return ReplyStatus(Id, NoHandle, Reply);
    if (Listing->Next >= Listing->Entries.size())
      return ReplyStatus(Id, TSFTPStatus::Fail(fxEOF, "No files"), Reply);
    // A directory of 150 entries goes out as 64, 64 and 22, and the fourth request gets fxEOF. An
    // empty directory answers fxEOF at once.
    const size_t Count = std::min(EntriesPerReply, Listing->Entries.size() - Listing->Next);
    std::vector<TSFTPNameEntry> Batch(Listing->Entries.begin() + static_cast<std::ptrdiff_t>(Listing->Next),
                                      Listing->Entries.begin() +
                                          static_cast<std::ptrdiff_t>(Listing->Next + Count));
    Listing->Next += Count;
    Reply += SFTPNamePacket(Id, Batch);
    return;
  }
  case fxpClose:
  {
    auto Found = FindHandle(Request.Handle);
    if (Found == FHandles.end())
      return ReplyStatus(Id, NoHandle, Reply);
    // The handler must see the file before the erase destroys its record. A listing needs no call;
    // its entries go with the record.
    if (auto* File = std::get_if<TSFTPFileInfo>(&Found->second))
      FHandler->CloseHandle(*File);
    FHandles.erase(Found);
    return ReplyStatus(Id, {}, Reply);
  }
  case fxpRead:
  case fxpWrite:
  case fxpFStat:
  {
    TSFTPFileInfo* File = FindFile(Request.Handle);
    if (!File)
      return ReplyStatus(Id, Request.Type == fxpWrite ? TSFTPStatus::Fail(fxFailure, "") : NoHandle, Reply);
    if (Request.Type == fxpRead)
    {
      std::string_view Data;
      const TSFTPStatus Status = FHandler->ReadFile(*File, Request.Offset, Request.Length, Data);
      if (!Status.OK())
        return ReplyStatus(Id, Status, Reply);
      // Data is a view into the record's content, so the packet is built here while the record is
      // sure to be in the table.
      Reply += SFTPDataPacket(Id, Data);
      return;
    }
    if (Request.Type == fxpWrite)
      return ReplyStatus(Id, FHandler->WriteFile(*File, Request.Offset, Request.Data), Reply);
    const TSFTPStatus Status = FHandler->RequestAttributes2(*File, Attributes);
    if (!Status.OK())
      return ReplyStatus(Id, Status, Reply);
    Reply += SFTPAttrsPacket(Id, Attributes);
    return;
  }
  case fxpStat:
  case fxpLStat:
  {
    const TSFTPStatus Status = FHandler->RequestAttributes(Request.Path, Attributes);
    if (!Status.OK())
      return ReplyStatus(Id, Status, Reply);
    Reply += SFTPAttrsPacket(Id, Attributes);
    return;
  }
  case fxpRealPath:
  {
    std::string Absolute;
    const TSFTPStatus Status = FHandler->RequestAbsolutePath(Request.Path, Absolute);
    if (!Status.OK())
      return ReplyStatus(Id, Status, Reply);
    TSFTPNameEntry Entry;
    Entry.Name = Entry.LongName = Absolute;
    Reply += SFTPNamePacket(Id, {Entry});
    return;
  }
  default:
    return ReplyStatus(Id, FHandler->Unserved(Request.Type), Reply);
  }
}

} // namespace corvalin
