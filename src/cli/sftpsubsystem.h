// One "sftp" subsystem channel on a thread of its own: the SFTP protocol
// (version 3) over the channel's bytes, each request answered through the
// channel's handler (sftpserverhandler.h), in order.
//
// The session owns the records of open files and directories, at most
// MaxHandles at a time; a record lives from its open to its close (or the
// session's end), whatever an operation on it did. The client's bytes wait
// in a bounded buffer: what does not fit stays with the connection, which
// holds the client back. A packet longer than the protocol allows, or bytes
// before the version exchange, end the session.
#pragma once

#include "cli/sftpserverhandler.h"
#include "cli/sshchannel.h"
#include "foundation/eventobject.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace corvalin
{

class TSFTPSubsystemThread : public TVThread
{
public:
  static constexpr size_t MaxHandles = 64;
  // Client bytes waiting for the session; a little more than the longest packet.
  static constexpr size_t MaxPendingInput = MaxSFTPPacket * 2;
  // Entries of one directory reply.
  static constexpr size_t EntriesPerReply = 64;
  static constexpr uint32_t WaitSliceMs = 500;
  static constexpr uint32_t SendStallTimeoutMs = 60000;

  // Installs the channel's handlers.
  TSFTPSubsystemThread(std::shared_ptr<TSSHChannel> Channel, std::unique_ptr<TSSHSFTPServerHandler> Handler);
  ~TSFTPSubsystemThread() override;

  TSSHSFTPServerHandler& Handler() { return *FHandler; }
  size_t OpenHandles() const { return FHandles.size(); }

  // One request's packet (payload without its length); the replies go to
  // Reply. Public for the fuzz target, which drives a session without a
  // channel.
  void HandlePacket(std::string_view Payload, std::string& Reply);
  bool Initialized() const { return FInitialized; }

protected:
  void Execute() override;

private:
  using TRecord = std::variant<TSFTPFileInfo, TSFTPListing>;
  using THandles = std::map<uint32_t, TRecord>;

  std::string NewHandle(TRecord Record);
  THandles::iterator FindHandle(const std::string& Handle);
  TSFTPFileInfo* FindFile(const std::string& Handle);
  void Dispatch(const TSFTPRequest& Request, std::string& Reply);
  void ReplyStatus(uint32_t Id, const TSFTPStatus& Status, std::string& Reply);

  std::shared_ptr<TSSHChannel> FChannel;
  std::unique_ptr<TSSHSFTPServerHandler> FHandler;
  std::shared_ptr<TEventObject> FArrived;
  std::shared_ptr<TSSHChannelInbox> FInbox;
  THandles FHandles;
  uint32_t FNextHandle = 1;
  bool FInitialized = false;
  bool FBroken = false;
};

} // namespace corvalin
