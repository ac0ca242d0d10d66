/*
 * Runs the server side of one SSH connection on libssh, from loading the host key through
 * authentication to the channels. Start prepares the session; after that each Poll lets the
 * library handle packets, which calls back into OnMessage and the channel callbacks, and then
 * opens forwarded channels and moves bytes between the library's channels and their TSSHChannel
 * pipes. Work from other threads arrives through the pipes and the locked request queue, and the
 * wake descriptor cuts a waiting poll short. Once Ended is set, Poll does nothing more and returns
 * false.
 */
#include "cli/sshconnection.h"

#include "cli/wakedescriptor.h"
#include "foundation/base64.h"
#include "foundation/fixedcriticalsection.h"

// The library marks its message accessors deprecated in favour of per-kind
// callbacks, but the server callbacks have no keyboard-interactive road: the
// message interface serves every request here alike.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace corvalin
{

namespace
{

constexpr size_t MaxTermLength = 64;
constexpr size_t MaxErrorText = 200;

// The first SSH string of a key blob: its type name.
std::string BlobType(const std::string& Blob)
{
  if (Blob.size() < 4)
    return {};
  const uint32_t Length = (static_cast<uint32_t>(static_cast<uint8_t>(Blob[0])) << 24) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(Blob[1])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(Blob[2])) << 8) |
                          static_cast<uint32_t>(static_cast<uint8_t>(Blob[3]));
  // The length is checked against what follows its own four bytes, so the name is never cut short.
  // The bytes 0, 0, 0, 7 followed by "ssh-rsa" give "ssh-rsa"; with only five bytes after the
  // length the result is empty.
  if (Length == 0 || Length > 64 || Length > Blob.size() - 4)
    return {};
  return Blob.substr(4, Length);
}

// Library texts may quote what the peer offered.
std::string CleanText(const char* Text)
{
  return SSHPrintableText(Text ? Text : "", MaxErrorText);
}

// Owns one library key and frees it at the end of the scope, so early returns need no cleanup.
// Release hands the key to another owner and leaves the handle empty.
struct TKeyHandle
{
  ssh_key Key = nullptr;
  ~TKeyHandle()
  {
    if (Key)
      ssh_key_free(Key);
  }
  ssh_key Release()
  {
    ssh_key Held = Key;
    Key = nullptr;
    return Held;
  }
};

// Exports the key as base64, decodes that to the raw blob and reads the type name out of the blob
// itself, so the two agree. On failure Public keeps its value.
bool PublicKeyOf(ssh_key Key, TSSHPublicKey& Public)
{
  char* Text = nullptr;
  if (ssh_pki_export_pubkey_base64(Key, &Text) != SSH_OK || !Text)
    return false;
  std::string Blob = Base64DecodeStr(Text);
  ssh_string_free_char(Text);
  std::string Type = BlobType(Blob);
  if (Type.empty())
    return false;
  Public = TSSHPublicKey(std::move(Type), std::move(Blob));
  return true;
}

} // namespace

// Replaces control characters, among them line breaks and escape, by '?', so "a\nb" becomes "a?b".
// Bytes from 128 up pass unchanged, and the result stops at Max bytes.
std::string SSHPrintableText(std::string_view Text, size_t Max)
{
  std::string Clean;
  for (size_t I = 0; I < Text.size() && Clean.size() < Max; ++I)
  {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    Clean += (C < 32 || C == 127) ? '?' : static_cast<char>(C);
  }
  return Clean;
}

std::string SSHAuthTypeName(int32_t Type)
{
  switch (Type)
  {
  case atRhosts:
    return "Rhosts";
  case atPublicKey:
    return "PublicKey";
  case atPassword:
    return "Password";
  case atHostbased:
    return "Hostbased";
  case atKeyboardInteractive:
    return "Keyboard-interactive";
  default:
    return "unknown";
  }
}

// Reads the first two words of a line such as "ssh-ed25519 AAAA... comment" as type and base64
// blob and ignores the rest. The written type must equal the name inside the blob; otherwise the
// result is false and Key keeps its value.
bool TSSHPublicKey::FromText(const std::string& Line, TSSHPublicKey& Key)
{
  std::istringstream Words(Line);
  std::string Type;
  std::string Encoded;
  if (!(Words >> Type >> Encoded))
    return false;
  std::string Blob = Base64DecodeStr(Encoded);
  if (Blob.empty() || BlobType(Blob) != Type)
    return false;
  Key = TSSHPublicKey(std::move(Type), std::move(Blob));
  return true;
}

std::vector<TSSHPublicKey> TSSHPublicKey::AllFromText(const std::string& Text)
{
  std::vector<TSSHPublicKey> Keys;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line))
  {
    TSSHPublicKey Key;
    // Blank lines and lines that do not parse are skipped, so one bad line does not cost the other
    // keys.
    if (FromText(Line, Key))
      Keys.push_back(std::move(Key));
  }
  return Keys;
}

// Makes an Ed25519 key and returns its private text without a passphrase, or empty text when
// generating or exporting fails.
std::string GenerateSSHHostKeyText()
{
  TKeyHandle Key;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &Key.Key) != SSH_OK)
    return {};
  char* Text = nullptr;
  if (ssh_pki_export_privkey_base64(Key.Key, nullptr, nullptr, nullptr, &Text) != SSH_OK || !Text)
    return {};
  std::string Result(Text);
  // The text is a secret: wiped before it goes back to the library.
  std::memset(Text, 0, std::strlen(Text));
  ssh_string_free_char(Text);
  return Result;
}

// True only for text that imports without a passphrase and holds the private half; a public key
// alone does not count.
bool SSHHostKeyLoads(const std::string& Text)
{
  TKeyHandle Key;
  return !Text.empty() &&
         ssh_pki_import_privkey_base64(Text.c_str(), nullptr, nullptr, nullptr, &Key.Key) == SSH_OK &&
         ssh_key_is_private(Key.Key);
}

namespace
{

// The public half of a private key text.
bool PublicHalfOfHostKey(const std::string& Text, TKeyHandle& Public)
{
  TKeyHandle Private;
  return !Text.empty() &&
         ssh_pki_import_privkey_base64(Text.c_str(), nullptr, nullptr, nullptr, &Private.Key) == SSH_OK &&
         ssh_pki_export_privkey_to_pubkey(Private.Key, &Public.Key) == SSH_OK;
}

} // namespace

// Returns "type base64", the form TSSHPublicKey::FromText reads back, or empty text when the
// private key does not import.
std::string SSHPublicKeyOfHostKey(const std::string& Text)
{
  TKeyHandle Public;
  if (!PublicHalfOfHostKey(Text, Public))
    return {};
  TSSHPublicKey Key;
  if (!PublicKeyOf(Public.Key, Key))
    return {};
  return Key.Type() + " " + Base64EncodeStr(Key.Blob());
}

std::string SSHHostKeyFingerprint(const std::string& Text)
{
  TKeyHandle Public;
  if (!PublicHalfOfHostKey(Text, Public))
    return {};
  unsigned char* Hash = nullptr;
  size_t Length = 0;
  if (ssh_get_publickey_hash(Public.Key, SSH_PUBLICKEY_HASH_SHA256, &Hash, &Length) != SSH_OK || !Hash)
    return {};
  // The hash and its printed form are separate library allocations, each with its own release
  // call. The hash is no longer needed once the text exists, so it goes before the null check and
  // is freed on both paths.
  char* Fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, Hash, Length);
  ssh_clean_pubkey_hash(&Hash);
  if (!Fingerprint)
    return {};
  std::string Result(Fingerprint);
  ssh_string_free_char(Fingerprint);
  return Result;
}

// The state behind the public class. OpenLock guards OpenRequests alone; the library session and
// the channel list have no lock, so they must be used from the thread that polls.
struct TSSHServerConnection::TImpl
{
  // One open channel and its pipe. The library keeps pointers to Callbacks and, through userdata,
  // to the entry, so an entry must not move in memory while it is registered; Channels therefore
  // holds entries by pointer.
  struct TChannelEntry
  {
    TImpl* Owner = nullptr;
    ssh_channel Channel = nullptr;
    std::shared_ptr<TSSHChannel> Pipe;
    ssh_channel_callbacks_struct Callbacks{};
    // Output taken from the pipe that the channel did not take yet.
    std::string Carry;
    // Input the serving side left: HeldBytes still in the library's buffer
    // (the window stops growing while it is full), InCarry read out of it.
    size_t HeldBytes = 0;
    std::string InCarry;
    // The peer's EOF arrived while input was still held back; it is delivered after the last held
    // byte.
    bool EndPending = false;
    bool Forwarded = false;
    bool EofSent = false;
    // Set once a shell, command or subsystem was accepted, and from the start on a forwarded
    // channel. It bars a second service and a late terminal request.
    bool Serving = false;
    bool CloseSent = false;
    // Also set when a write fails, so that a broken channel is taken down in the same way as one
    // the peer closed.
    bool RemoteClosed = false;

    bool HoldsInput() const { return HeldBytes > 0 || !InCarry.empty(); }
  };

  // A forwarded channel whose open the client has not answered. It has no entry and no callbacks
  // yet, so its channel must be freed separately when the open fails.
  struct TPendingOpen
  {
    ssh_channel Channel = nullptr;
    TSSHForwardedChannelRequest Request;
  };

  TImpl(int Socket, std::string HostKeyText, std::string SoftwareName, ISSHConnectionEvents& Events)
      : Socket(Socket), HostKeyText(std::move(HostKeyText)), SoftwareName(std::move(SoftwareName)),
        Events(Events)
  {
  }
  ~TImpl();

  bool Start();
  bool Poll(int32_t TimeoutMs);
  void Close(bool Abort);
  void Fail(int32_t Code, const std::string& Text);
  void FlushChannels();
  void PullHeldInput(TChannelEntry& Entry);
  void OpenForwardedChannels();
  void FailPendingOpens();
  TChannelEntry& AddChannel(ssh_channel Channel, bool Forwarded);
  size_t CountChannels(bool Forwarded) const;
  void ReportEnd();

  int OnMessage(ssh_message Message);
  int OnAuth(ssh_message Message);
  int OnChannelOpen(ssh_message Message);
  int OnChannelRequest(ssh_message Message);
  int OnGlobalRequest(ssh_message Message);
  TChannelEntry* Find(ssh_channel Channel);

  static int MessageCallback(ssh_session, ssh_message Message, void* Data)
  {
    return static_cast<TImpl*>(Data)->OnMessage(Message);
  }
  static int WakeCallback(socket_t, int, void* Data)
  {
    static_cast<TImpl*>(Data)->Wake->Drain();
    return 0;
  }
  // The library offers everything it holds of the channel each time; what
  // the serving side does not take stays there.
  static int ChannelData(ssh_session, ssh_channel, void* Data, uint32_t Length, int IsStderr, void* User)
  {
    auto* Entry = static_cast<TChannelEntry*>(User);
    // Error stream bytes are reported as consumed in full, which discards them; otherwise the
    // library would keep offering them.
    if (IsStderr || Length == 0)
      return static_cast<int>(Length);
    // Bytes read out earlier go first.
    if (!Entry->InCarry.empty())
    {
      Entry->HeldBytes = Length;
      return 0;
    }
    const size_t Taken = Entry->Pipe->Deliver(std::string_view(static_cast<const char*>(Data), Length));
    // Assigned rather than added, because Length already includes what was left before. If 1000
    // bytes are offered and 600 taken, HeldBytes is 400; an offer of 900 next time contains those
    // 400.
    Entry->HeldBytes = Length - Taken;
    return static_cast<int>(Taken);
  }
  static void ChannelEof(ssh_session, ssh_channel, void* User)
  {
    auto* Entry = static_cast<TChannelEntry*>(User);
    // The end must not overtake bytes the pipe has not taken yet; PullHeldInput delivers it after
    // them.
    if (Entry->HoldsInput())
      Entry->EndPending = true;
    else
      Entry->Pipe->DeliverEnd();
  }
  static void ChannelClose(ssh_session, ssh_channel, void* User)
  {
    // Only a mark: the library is still working on the channel here. FlushChannels frees it after
    // the event pass, once held input is dealt with.
    static_cast<TChannelEntry*>(User)->RemoteClosed = true;
  }

  // Becomes -1 when the session takes the descriptor over, so that the destructor does not close
  // it a second time.
  int Socket;
  std::string HostKeyText;
  std::string SoftwareName;
  ISSHConnectionEvents& Events;
  // Channels hold it as long as they live: a serving thread may signal late.
  std::shared_ptr<TWakeDescriptor> Wake = std::make_shared<TWakeDescriptor>();
  ssh_bind Bind = nullptr;
  ssh_session Session = nullptr;
  ssh_event Event = nullptr;
  bool Authenticated = false;
  bool Ended = false;
  bool PeerClosed = false;
  int32_t AuthAttempts = 0;
  // Kept from the keyboard-interactive request for its answers, which arrive in a later message.
  std::string KeyboardUser;
  int32_t NextChannelId = 1;
  std::vector<std::unique_ptr<TChannelEntry>> Channels;
  TFixedCriticalSection OpenLock;
  std::vector<TSSHForwardedChannelRequest> OpenRequests;
  std::vector<TPendingOpen> PendingOpens;
};

// Close comes first because it removes the callbacks that point into the entries. The session and
// the wake descriptor leave the event loop before it is freed, and the session itself is freed
// after the loop that refers to it.
TSSHServerConnection::TImpl::~TImpl()
{
  Close(false);
  if (Event)
  {
    if (Session)
      ssh_event_remove_session(Event, Session);
    if (Wake->Get() >= 0)
      ssh_event_remove_fd(Event, Wake->Get());
    ssh_event_free(Event);
  }
  Channels.clear();
  // Frees whatever channels the library still holds.
  if (Session)
    ssh_free(Session);
  if (Bind)
    ssh_bind_free(Bind);
  if (Socket >= 0)
    ::close(Socket);
}

// Setting Ended also keeps ReportEnd from reporting a second error for the same connection.
void TSSHServerConnection::TImpl::Fail(int32_t Code, const std::string& Text)
{
  Events.OnError(Code, Text);
  Ended = true;
}

// Each failure is reported through Fail and returns at once; whatever was allocated up to then is
// left to the destructor. True means the session is set up, not that the key exchange is finished.
bool TSSHServerConnection::TImpl::Start()
{
  TKeyHandle Key;
  if (HostKeyText.empty() ||
      ssh_pki_import_privkey_base64(HostKeyText.c_str(), nullptr, nullptr, nullptr, &Key.Key) != SSH_OK)
  {
    Fail(SSH_FATAL, "no host key that loads");
    return false;
  }
  Bind = ssh_bind_new();
  if (!Bind)
  {
    Fail(SSH_FATAL, "out of memory");
    return false;
  }
  // Nothing of the host's own SSH configuration applies here.
  bool ProcessConfig = false;
  ssh_bind_options_set(Bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &ProcessConfig);
  if (ssh_bind_options_set(Bind, SSH_BIND_OPTIONS_IMPORT_KEY, Key.Key) != SSH_OK)
  {
    Fail(SSH_FATAL, "the host key was refused");
    return false;
  }
  // The bind frees an imported key itself, so the handle must let go of it. On a refusal above,
  // the handle still owns the key and frees it.
  Key.Release();
  if (!SoftwareName.empty())
    ssh_bind_options_set(Bind, SSH_BIND_OPTIONS_BANNER, SoftwareName.c_str());
  // RSA host keys sign with SHA-2 only: current clients refuse ssh-rsa (SHA-1).
  if (ssh_bind_options_set(Bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, SSHHostKeyAlgorithms) != SSH_OK)
  {
    Fail(SSH_FATAL, "the host key algorithms were refused");
    return false;
  }
  if (ssh_bind_options_set(Bind, SSH_BIND_OPTIONS_CIPHERS_C_S, SSHCiphers) != SSH_OK ||
      ssh_bind_options_set(Bind, SSH_BIND_OPTIONS_CIPHERS_S_C, SSHCiphers) != SSH_OK)
  {
    Fail(SSH_FATAL, "the ciphers were refused");
    return false;
  }
  Session = ssh_new();
  if (!Session)
  {
    Fail(SSH_FATAL, "out of memory");
    return false;
  }
  const int Accepted = ssh_bind_accept_fd(Bind, Session, Socket);
  // From here on the session closes the socket, if it took it.
  if (ssh_get_fd(Session) == Socket)
    Socket = -1;
  if (Accepted != SSH_OK)
  {
    Fail(ssh_get_error_code(Bind), CleanText(ssh_get_error(Bind)));
    return false;
  }
  // From here on library calls return instead of waiting for the peer; the waiting is left to
  // Poll.
  ssh_set_blocking(Session, 0);
  ssh_set_auth_methods(Session,
                       SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE);
  ssh_set_message_callback(Session, MessageCallback, this);
  // On a non-blocking session this can return with the exchange unfinished, so anything but
  // SSH_ERROR is taken as progress and later polls carry it on.
  if (ssh_handle_key_exchange(Session) == SSH_ERROR)
  {
    Fail(ssh_get_error_code(Session), CleanText(ssh_get_error(Session)));
    return false;
  }
  Event = ssh_event_new();
  // The wake descriptor shares the loop with the session, so a signal from a serving thread ends a
  // wait that would otherwise last until the timeout.
  if (!Event || ssh_event_add_session(Event, Session) != SSH_OK ||
      ssh_event_add_fd(Event, Wake->Get(), POLLIN, WakeCallback, this) != SSH_OK)
  {
    Fail(SSH_FATAL, "no event loop");
    return false;
  }
  return true;
}

// Tells a departure of the peer from a real error. A closed status without the error flag and
// without an error code is quiet; an error whose text speaks of a disconnect or reset also counts
// as the peer closing, and other error codes go to OnError.
void TSSHServerConnection::TImpl::ReportEnd()
{
  if (Ended)
    return;
  Ended = true;
  const int Status = ssh_get_status(Session);
  const int Code = ssh_get_error_code(Session);
  PeerClosed = (Status & SSH_CLOSED) && !(Status & SSH_CLOSED_ERROR);
  if (!PeerClosed || Code != SSH_NO_ERROR)
  {
    // A peer that just went away is no error.
    const std::string Text = CleanText(ssh_get_error(Session));
    if (Text.find("disconnected") != std::string::npos || Text.find("Connection reset") != std::string::npos)
      PeerClosed = true;
    else if (Code != SSH_NO_ERROR)
      Events.OnError(Code, Text);
  }
}

// One pass: packets and their callbacks first, then forwarded opens, then channel traffic, and the
// connection check last. Ended is tested before each step because a callback in the step before
// may have closed the connection. False means that no further poll is of use.
bool TSSHServerConnection::TImpl::Poll(int32_t TimeoutMs)
{
  if (Ended || !Event)
    return false;
  // A signal that came while the last pass worked may have been drained by a
  // library call inside that pass: its work is still to do, so this poll only
  // looks. The flag goes down before the work below looks, so a signal from
  // then on raises it again.
  const int Result = ssh_event_dopoll(Event, Wake->Raised() ? 0 : TimeoutMs);
  Wake->TakeRaised();
  if (!Ended)
    OpenForwardedChannels();
  // Runs even after a failed event pass, so that input received before the connection broke can
  // still reach the serving side.
  if (!Ended)
    FlushChannels();
  if (!Ended && (Result == SSH_ERROR || !ssh_is_connected(Session)))
    ReportEnd();
  return !Ended;
}

// For each channel, hands over held input, writes output as far as the peer's window allows, then
// sends EOF, exit status and close once the output is used up. Entries that are finished are
// removed in the same loop.
void TSSHServerConnection::TImpl::FlushChannels()
{
  std::string Output;
  for (size_t I = 0; I < Channels.size();)
  {
    TChannelEntry& Entry = *Channels[I];
    PullHeldInput(Entry);
    if (!Entry.RemoteClosed && !Entry.CloseSent)
    {
      for (;;)
      {
        // Asked again on each turn because every write uses up some of it. At zero the output
        // stays queued in the pipe, which leaves the peer in control of the pace.
        const uint32_t Window = ssh_channel_window_size(Entry.Channel);
        if (Window == 0)
          break;
        // The pipe is asked for more only when Carry is empty, which keeps the bytes in order. If
        // Carry holds 100 bytes and the channel takes 60, the other 40 go out on the next turn
        // before anything newer.
        if (Entry.Carry.empty() && !Entry.Pipe->TakeOutput(Entry.Carry, std::min<size_t>(Window, WriteChunk)))
          break;
        // Carry may be left over from an earlier pass and exceed the present window, so the piece
        // is limited again.
        const size_t Piece = std::min<size_t>(Entry.Carry.size(), Window);
        const int Written =
            ssh_channel_write(Entry.Channel, Entry.Carry.data(), static_cast<uint32_t>(Piece));
        if (Written == SSH_ERROR)
        {
          Entry.RemoteClosed = true;
          break;
        }
        if (Written <= 0)
          break;
        Entry.Carry.erase(0, static_cast<size_t>(Written));
      }
      // EOF and close wait until neither Carry nor the pipe holds output, otherwise the tail of a
      // reply would be lost.
      const bool Drained = !Entry.RemoteClosed && Entry.Carry.empty() && Entry.Pipe->PendingOutput() == 0;
      if (Drained && !Entry.EofSent && Entry.Pipe->OutputEndRequested())
      {
        ssh_channel_send_eof(Entry.Channel);
        Entry.EofSent = true;
      }
      int32_t ExitStatus = -1;
      if (Drained && Entry.Pipe->CloseRequested(ExitStatus))
      {
        // The status has to go out before the close, since nothing may follow a close on the
        // channel. A negative value means that none is sent.
        if (ExitStatus >= 0)
          ssh_channel_request_send_exit_status(Entry.Channel, ExitStatus);
        if (!Entry.EofSent)
          ssh_channel_send_eof(Entry.Channel);
        ssh_channel_close(Entry.Channel);
        Entry.CloseSent = true;
      }
    }
    // A channel the peer closed still hands over what it sent before.
    const bool Drained = !Entry.HoldsInput() || Entry.Pipe->Closed();
    // Held input delays the removal only of a channel the peer closed; after a close from this
    // side, what is still held is dropped with the entry.
    if ((Entry.RemoteClosed && Drained) || (Entry.CloseSent && ssh_channel_is_closed(Entry.Channel)))
    {
      Entry.Pipe->MarkClosed();
      if (!Entry.CloseSent)
        ssh_channel_close(Entry.Channel);
      // A channel closed from this side stays with the library until the
      // peer's close comes back, and the peer's EOF and close would reach
      // these callbacks after the entry is gone.
      ssh_remove_channel_callbacks(Entry.Channel, &Entry.Callbacks);
      ssh_channel_free(Entry.Channel);
      Channels.erase(Channels.begin() + static_cast<std::ptrdiff_t>(I));
      continue;
    }
    ++I;
  }
}

// Resumes delivery after the pipe refused bytes, once it reports room. Each turn delivers InCarry
// and refills it from the library when empty: 50000 held bytes are read as 32768 and then 17232,
// if the pipe takes them all.
void TSSHServerConnection::TImpl::PullHeldInput(TChannelEntry& Entry)
{
  if (!Entry.HoldsInput() || !Entry.Pipe->TakeInputRoom())
    return;
  for (;;)
  {
    if (Entry.InCarry.empty())
    {
      if (Entry.HeldBytes == 0)
        break;
      // The library's buffer holds these bytes: the read takes them from it
      // without handling packets, and widens the window again.
      char Buffer[32768];
      const int Read = ssh_channel_read_nonblocking(
          Entry.Channel, Buffer, static_cast<uint32_t>(std::min(sizeof Buffer, Entry.HeldBytes)), 0);
      // Nothing could be read although bytes were counted. Clearing the count ends the loop and
      // lets a pending end through, which would otherwise wait for bytes that do not come.
      if (Read <= 0)
      {
        Entry.HeldBytes = 0;
        break;
      }
      // The count is unsigned; the min keeps it from wrapping round below zero.
      Entry.HeldBytes -= std::min(Entry.HeldBytes, static_cast<size_t>(Read));
      Entry.InCarry.assign(Buffer, static_cast<size_t>(Read));
    }
    // Deliver returns how many bytes it took, so the refused rest stays at the front of InCarry
    // for the next try.
    Entry.InCarry.erase(0, Entry.Pipe->Deliver(Entry.InCarry));
    // Full again: the serving side says when it has room.
    if (!Entry.InCarry.empty())
      break;
  }
  if (!Entry.HoldsInput() && Entry.EndPending)
  {
    Entry.EndPending = false;
    Entry.Pipe->DeliverEnd();
  }
}

// Creates the pipe of an open channel and hooks up its callbacks. The returned reference holds
// until FlushChannels removes the entry, even when Channels grows.
TSSHServerConnection::TImpl::TChannelEntry& TSSHServerConnection::TImpl::AddChannel(ssh_channel Channel,
                                                                                    bool Forwarded)
{
  auto Entry = std::make_unique<TChannelEntry>();
  Entry->Owner = this;
  Entry->Channel = Channel;
  Entry->Forwarded = Forwarded;
  // The pipe can outlive the connection in a serving thread. With a weak reference a late signal
  // finds the descriptor gone and does nothing, while a successful lock keeps it alive for the
  // length of the signal.
  std::weak_ptr<TWakeDescriptor> Waker = Wake;
  Entry->Pipe = std::make_shared<TSSHChannel>(NextChannelId++,
                                              [Waker]
                                              {
                                                if (auto Held = Waker.lock())
                                                  Held->Signal();
                                              });
  // Fills in the size field by which the library tells which callbacks the struct has, so it must
  // come before the registration.
  ssh_callbacks_init(&Entry->Callbacks);
  Entry->Callbacks.userdata = Entry.get();
  Entry->Callbacks.channel_data_function = ChannelData;
  Entry->Callbacks.channel_eof_function = ChannelEof;
  Entry->Callbacks.channel_close_function = ChannelClose;
  ssh_set_channel_callbacks(Channel, &Entry->Callbacks);
  Channels.push_back(std::move(Entry));
  return *Channels.back();
}

// Session and forwarded channels are counted apart because each kind has its own limit.
size_t TSSHServerConnection::TImpl::CountChannels(bool Forwarded) const
{
  return static_cast<size_t>(std::count_if(Channels.begin(), Channels.end(),
                                           [Forwarded](const std::unique_ptr<TChannelEntry>& Entry)
                                           { return Entry->Forwarded == Forwarded; }));
}

// Works in two stages: queued requests become pending opens, then each pending open is put to the
// library again until it is decided. Done receives the pipe on success and null on refusal.
void TSSHServerConnection::TImpl::OpenForwardedChannels()
{
  std::vector<TSSHForwardedChannelRequest> Requests;
  {
    // The lock covers only the swap. The Done callbacks below run without it, so one that queues
    // another request does not block on this thread's own lock.
    TLockGuard Guard(OpenLock);
    Requests.swap(OpenRequests);
  }
  for (TSSHForwardedChannelRequest& Request : Requests)
  {
    ssh_channel Channel = nullptr;
    // Opens still waiting for an answer count towards the limit, so a burst of requests cannot
    // pass it before the first one is decided. Requests made before login fail at once.
    if (Authenticated && CountChannels(true) + PendingOpens.size() < MaxForwardedChannels)
      Channel = ssh_channel_new(Session);
    if (!Channel)
    {
      if (Request.Done)
        Request.Done(nullptr);
      continue;
    }
    PendingOpens.push_back({Channel, std::move(Request)});
  }
  // The open is answered by the client; until then the library reports
  // "again" and the next poll asks once more.
  for (size_t I = 0; I < PendingOpens.size() && !Ended;)
  {
    TPendingOpen& Open = PendingOpens[I];
    const TSSHForwardedChannelRequest& Request = Open.Request;
    const int Result = ssh_channel_open_reverse_forward(Open.Channel, Request.ConnectedAddress.c_str(),
                                                        Request.ConnectedPort, Request.OriginAddress.c_str(),
                                                        Request.OriginPort);
    if (Result == SSH_AGAIN)
    {
      ++I;
      continue;
    }
    // Taken out of the list before Done is called: a callback that closes the connection clears
    // PendingOpens, and this open must no longer be in it. The references Open and Request are not
    // used after the erase.
    TPendingOpen Done = std::move(Open);
    PendingOpens.erase(PendingOpens.begin() + static_cast<std::ptrdiff_t>(I));
    std::shared_ptr<TSSHChannel> Pipe;
    if (Result == SSH_OK)
    {
      TChannelEntry& Entry = AddChannel(Done.Channel, true);
      // A forwarded channel already has its user, so a shell, command or subsystem request on it
      // is refused.
      Entry.Serving = true;
      Pipe = Entry.Pipe;
    }
    else
      ssh_channel_free(Done.Channel);
    if (Done.Request.Done)
      Done.Request.Done(Pipe);
  }
}

// Answers queued and undecided requests with null, so that no requester waits for a connection
// that is over. Close calls this before the disconnect, which would free the pending channels
// itself.
void TSSHServerConnection::TImpl::FailPendingOpens()
{
  std::vector<TSSHForwardedChannelRequest> Requests;
  {
    TLockGuard Guard(OpenLock);
    Requests.swap(OpenRequests);
  }
  for (TPendingOpen& Open : PendingOpens)
  {
    ssh_channel_free(Open.Channel);
    Requests.push_back(std::move(Open.Request));
  }
  // Emptied before the callbacks run, so a callback that leads back here finds no channel to free
  // a second time.
  PendingOpens.clear();
  for (TSSHForwardedChannelRequest& Request : Requests)
    if (Request.Done)
      Request.Done(nullptr);
}

// Marks the pipes closed, fails the waiting opens, detaches the channels and disconnects. It may
// run again, as it does in the destructor: by then the channel pointers are null and the session
// is no longer connected.
void TSSHServerConnection::TImpl::Close(bool Abort)
{
  for (auto& Entry : Channels)
    Entry->Pipe->MarkClosed();
  FailPendingOpens();
  if (!Session)
    return;
  // The library frees every channel of a session it disconnects or frees:
  // from here on no channel is touched, and none calls back.
  for (auto& Entry : Channels)
    if (Entry->Channel)
    {
      ssh_remove_channel_callbacks(Entry->Channel, &Entry->Callbacks);
      // The entry stays in the list without a channel; once Ended is set, Poll no longer runs the
      // steps that would use it.
      Entry->Channel = nullptr;
    }
  if (Abort && ssh_get_fd(Session) >= 0)
  {
    // Lingering for zero seconds makes closing the socket reset the connection and discard unsent
    // data instead of ending it in order.
    linger Linger{1, 0};
    ::setsockopt(ssh_get_fd(Session), SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
  }
  if (ssh_is_connected(Session))
    ssh_disconnect(Session);
  Ended = true;
}

TSSHServerConnection::TImpl::TChannelEntry* TSSHServerConnection::TImpl::Find(ssh_channel Channel)
{
  for (auto& Entry : Channels)
    if (Entry->Channel == Channel)
      return Entry.get();
  return nullptr;
}

// The result follows the library's convention, here and in the handlers: 0 means the message has
// been dealt with, 1 asks the library for its default reply, which is a refusal.
int TSSHServerConnection::TImpl::OnMessage(ssh_message Message)
{
  switch (ssh_message_type(Message))
  {
  case SSH_REQUEST_AUTH:
    return OnAuth(Message);
  case SSH_REQUEST_CHANNEL_OPEN:
    return OnChannelOpen(Message);
  case SSH_REQUEST_CHANNEL:
    return OnChannelRequest(Message);
  case SSH_REQUEST_GLOBAL:
    return OnGlobalRequest(Message);
  default:
    return 1;
  }
}

// Takes each method through the same steps: count the attempt, let the events admit it, check the
// credential, then report success or failure. A key probe and the opening of a keyboard dialogue
// return early, since neither decides the login.
int TSSHServerConnection::TImpl::OnAuth(ssh_message Message)
{
  if (Authenticated)
    return 1;
  const int Method = ssh_message_subtype(Message);
  // Clients ask "none" first to learn the methods: no attempt of anyone.
  if (Method == SSH_AUTH_METHOD_NONE)
    return 1;
  const char* Name = ssh_message_auth_user(Message);
  std::string User = Name ? Name : "";
  int32_t Type = 0x40;
  switch (Method)
  {
  case SSH_AUTH_METHOD_PASSWORD:
    Type = atPassword;
    break;
  case SSH_AUTH_METHOD_PUBLICKEY:
    Type = atPublicKey;
    break;
  case SSH_AUTH_METHOD_HOSTBASED:
    Type = atHostbased;
    break;
  case SSH_AUTH_METHOD_INTERACTIVE:
    Type = atKeyboardInteractive;
    break;
  default:
    break;
  }
  // Answers continue the attempt that their request opened: they take the user name stored then,
  // and are neither counted nor announced again.
  const bool Response = Method == SSH_AUTH_METHOD_INTERACTIVE && ssh_message_auth_kbdint_is_response(Message);
  if (Response)
    User = KeyboardUser;
  else
  {
    // Counted before anything is checked. With a limit of 6, the seventh attempt would close the
    // connection without reaching the events.
    if (++AuthAttempts > MaxAuthAttempts)
    {
      Close(false);
      return 1;
    }
    if (!Events.OnAuthAttempt(User, Type))
    {
      Events.OnAuthFailed(User, Type);
      return 1;
    }
  }

  bool Accepted = false;
  switch (Method)
  {
  case SSH_AUTH_METHOD_PASSWORD:
  {
    const char* Password = ssh_message_auth_password(Message);
    Accepted = Events.OnAuthPassword(User, Password ? Password : "");
    break;
  }
  case SSH_AUTH_METHOD_PUBLICKEY:
  {
    // A client may first ask whether a key would do, without a signature (NONE), and then send the
    // signed request (VALID). The last argument of OnAuthPublicKey tells the two apart; in other
    // states, such as a wrong signature, the key is not even looked at.
    const int State = ssh_message_auth_publickey_state(Message);
    TSSHPublicKey Key;
    if ((State == SSH_PUBLICKEY_STATE_NONE || State == SSH_PUBLICKEY_STATE_VALID) &&
        PublicKeyOf(ssh_message_auth_pubkey(Message), Key))
      Accepted = Events.OnAuthPublicKey(User, Key, State == SSH_PUBLICKEY_STATE_VALID);
    // An acceptable probe earns only a go-ahead to sign. Authenticated stays false, and the signed
    // request that follows counts as an attempt of its own.
    if (Accepted && State == SSH_PUBLICKEY_STATE_NONE)
    {
      ssh_message_auth_reply_pk_ok_simple(Message);
      return 0;
    }
    break;
  }
  case SSH_AUTH_METHOD_INTERACTIVE:
  {
    if (!Response)
    {
      TSSHKeyboardRequest Request;
      Events.OnAuthKeyboard(User, Request);
      KeyboardUser = User;
      // The two arrays run in parallel, one echo flag to a prompt. Prompts holds pointers into
      // Request, which must therefore outlive the library call below.
      std::vector<const char*> Prompts;
      std::vector<char> Echoes;
      for (const TSSHKeyboardPrompt& Prompt : Request.Prompts)
      {
        Prompts.push_back(Prompt.Text.c_str());
        Echoes.push_back(Prompt.Echo ? 1 : 0);
      }
      ssh_message_auth_interactive_request(Message, Request.Name.c_str(), Request.Instruction.c_str(),
                                           static_cast<unsigned int>(Prompts.size()), Prompts.data(),
                                           Echoes.data());
      return 0;
    }
    std::vector<std::string> Answers;
    const int Count = ssh_userauth_kbdint_getnanswers(Session);
    // Reads at most eight answers. If nine come, eight are read, but the attempt fails below
    // without the events being asked; fewer, even none, are passed on as they are.
    for (int I = 0; I < Count && I < 8; ++I)
    {
      const char* Answer = ssh_userauth_kbdint_getanswer(Session, static_cast<unsigned int>(I));
      Answers.emplace_back(Answer ? Answer : "");
    }
    if (Count <= 8)
      Accepted = Events.OnAuthKeyboardResponse(User, Answers);
    // The first answer may have named the user.
    User = KeyboardUser;
    for (std::string& Answer : Answers)
      std::fill(Answer.begin(), Answer.end(), '\0');
    break;
  }
  default:
    break;
  }
  if (!Accepted)
  {
    Events.OnAuthFailed(User, Type);
    return 1;
  }
  // The zero says that the success is not partial: one accepted method completes the login.
  ssh_message_auth_reply_success(Message, 0);
  // Set before the event, so a handler that asks Authenticated() already gets true.
  Authenticated = true;
  Events.OnAuthenticated(User);
  return 0;
}

int TSSHServerConnection::TImpl::OnChannelOpen(ssh_message Message)
{
  // Only session channels: forwarding towards the client's destinations
  // ("direct-tcpip") is not offered.
  if (!Authenticated || ssh_message_subtype(Message) != SSH_CHANNEL_SESSION ||
      CountChannels(false) >= MaxChannels)
    return 1;
  // Accepting sends the confirmation. The callbacks are attached before control returns to the
  // library's packet handling, so the channel's first data finds them in place.
  ssh_channel Channel = ssh_message_channel_request_open_reply_accept(Message);
  if (!Channel)
    return 0;
  AddChannel(Channel, false);
  return 0;
}

// Handles what the client asks of an open channel. A channel carries one service at most: once
// Serving is set, further shell, command and subsystem requests are refused.
int TSSHServerConnection::TImpl::OnChannelRequest(ssh_message Message)
{
  TChannelEntry* Entry = Find(ssh_message_channel_request_channel(Message));
  if (!Entry || Entry->CloseSent)
    return 1;
  bool Accepted = false;
  switch (ssh_message_subtype(Message))
  {
  case SSH_CHANNEL_REQUEST_PTY:
  {
    if (Entry->Serving)
      return 1;
    TSSHTerminalInfo Info;
    const char* Term = ssh_message_channel_request_pty_term(Message);
    Info.Term = std::string(Term ? Term : "").substr(0, MaxTermLength);
    // The library returns plain ints; a negative size is taken as 0, since the cast would turn -1
    // into 4294967295.
    Info.Columns = static_cast<uint32_t>(std::max(0, ssh_message_channel_request_pty_width(Message)));
    Info.Rows = static_cast<uint32_t>(std::max(0, ssh_message_channel_request_pty_height(Message)));
    Entry->Pipe->SetTerminal(Info);
    Events.OnTerminalRequest(*Entry->Pipe, Info);
    Accepted = true;
    break;
  }
  case SSH_CHANNEL_REQUEST_SHELL:
    // The pipe goes to the events before the client hears of success. Output written at once still
    // follows the reply, because it waits in the pipe until FlushChannels runs after the event
    // pass. A refusal leaves Serving clear, so the client may ask for something else.
    Accepted = !Entry->Serving && Events.OnOpenShell(Entry->Pipe);
    Entry->Serving = Entry->Serving || Accepted;
    break;
  case SSH_CHANNEL_REQUEST_EXEC:
  {
    const char* Command = ssh_message_channel_request_command(Message);
    Accepted = !Entry->Serving && Events.OnOpenCommand(Entry->Pipe, Command ? Command : "");
    Entry->Serving = Entry->Serving || Accepted;
    break;
  }
  case SSH_CHANNEL_REQUEST_SUBSYSTEM:
  {
    const char* Name = ssh_message_channel_request_subsystem(Message);
    Accepted = !Entry->Serving && Events.OnOpenSubsystem(Entry->Pipe, Name ? Name : "");
    Entry->Serving = Entry->Serving || Accepted;
    break;
  }
  case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
    Accepted = true;
    break;
  default:
    break;
  }
  if (!Accepted)
    return 1;
  ssh_message_channel_request_reply_success(Message);
  return 0;
}

int TSSHServerConnection::TImpl::OnGlobalRequest(ssh_message Message)
{
  const int Subtype = ssh_message_subtype(Message);
  if (!Authenticated ||
      (Subtype != SSH_GLOBAL_REQUEST_TCPIP_FORWARD && Subtype != SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD))
    return 1;
  const char* Address = ssh_message_global_request_address(Message);
  const int Port = ssh_message_global_request_port(Message);
  const char* Name = Subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD ? "tcpip-forward" : "cancel-tcpip-forward";
  // Starts as the requested port and is what the reply carries. A client that asked for port 0
  // learns the port actually bound from it, if the handler stores it here.
  int32_t BoundPort = Port;
  if (!Events.OnGlobalRequest(Name, Address ? Address : "", Port, BoundPort))
    return 1;
  ssh_message_global_request_reply_success(Message, static_cast<uint16_t>(BoundPort));
  return 0;
}

TSSHServerConnection::TSSHServerConnection(int Socket, std::string HostKeyText, std::string SoftwareName,
                                           ISSHConnectionEvents& Events)
    : FImpl(std::make_unique<TImpl>(Socket, std::move(HostKeyText), std::move(SoftwareName), Events))
{
}

TSSHServerConnection::~TSSHServerConnection() = default;

bool TSSHServerConnection::Start()
{
  return FImpl->Start();
}

bool TSSHServerConnection::Poll(int32_t TimeoutMs)
{
  return FImpl->Poll(TimeoutMs);
}

bool TSSHServerConnection::Authenticated() const
{
  return FImpl->Authenticated;
}

bool TSSHServerConnection::PeerClosed() const
{
  return FImpl->PeerClosed;
}

// Translates the mask into the library's bits and replaces the three methods Start has set. Before
// Start there is no session and the call has no effect, so it must come afterwards.
void TSSHServerConnection::SetAuthMethods(int32_t Mask)
{
  if (!FImpl->Session)
    return;
  int Methods = 0;
  if (Mask & atPassword)
    Methods |= SSH_AUTH_METHOD_PASSWORD;
  if (Mask & atPublicKey)
    Methods |= SSH_AUTH_METHOD_PUBLICKEY;
  if (Mask & atKeyboardInteractive)
    Methods |= SSH_AUTH_METHOD_INTERACTIVE;
  ssh_set_auth_methods(FImpl->Session, Methods);
}

void TSSHServerConnection::Wake()
{
  FImpl->Wake->Signal();
}

// Only queues the request; the polling thread does the library work, as a session must not be used
// by two threads at once. The signal follows the push, so the poll it wakes finds the request.
void TSSHServerConnection::OpenForwardedChannel(TSSHForwardedChannelRequest Request)
{
  {
    TLockGuard Guard(FImpl->OpenLock);
    FImpl->OpenRequests.push_back(std::move(Request));
  }
  FImpl->Wake->Signal();
}

void TSSHServerConnection::Close(bool Abort)
{
  FImpl->Close(Abort);
}

// Counts session and forwarded channels together; forwarded opens the client has not answered are
// not included.
size_t TSSHServerConnection::ChannelCount() const
{
  return FImpl->Channels.size();
}

} // namespace corvalin
