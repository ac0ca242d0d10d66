// The SSH protocol side of one accepted connection, on the SSH library
// (libssh, server mode). This file and sshconnection.cpp are the only ones
// that know the library: the rest of the daemon sees authentication requests,
// channels and their bytes through ISSHConnectionEvents and TSSHChannel.
//
// All calls of a connection, the library's callbacks included, happen on the
// thread that calls Poll; other threads only call Wake (through the channels).
//
// Offered ciphers: chacha20-poly1305, AES-GCM and AES-CTR first; AES-CBC is
// still accepted for old clients. Key exchange and MACs are the library's
// defaults, which include the strict key exchange against prefix truncation.
#pragma once

#include "cli/sshchannel.h"
#include "cli/terminalparser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Authentication types as the log names them.
enum TSSHAuthType : int32_t
{
  atNone = 0,
  atRhosts = 1,
  atPublicKey = 2,
  atPassword = 4,
  atHostbased = 8,
  atKeyboardInteractive = 16,
};

// "PublicKey", "Password", "Keyboard-interactive", ..., "unknown".
std::string SSHAuthTypeName(int32_t Type);

inline constexpr const char* SSHCiphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,"
                                          "aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr,"
                                          "aes256-cbc,aes192-cbc,aes128-cbc";
// The host key signatures offered; ssh-rsa (SHA-1) is not among them.
inline constexpr const char* SSHHostKeyAlgorithms = "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                                                    "ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

// A public key by its wire form (the key blob), as a client presents it or as
// an administrator stored it ("ssh-ed25519 AAAA... comment").
class TSSHPublicKey
{
public:
  TSSHPublicKey() = default;
  TSSHPublicKey(std::string Type, std::string Blob) : FType(std::move(Type)), FBlob(std::move(Blob)) {}

  // One "type base64 [comment]" line; false for anything else, or when the
  // blob does not name the same type.
  static bool FromText(const std::string& Line, TSSHPublicKey& Key);
  // Every key of a stored text (one per line; other lines are skipped).
  static std::vector<TSSHPublicKey> AllFromText(const std::string& Text);

  const std::string& Type() const { return FType; }
  const std::string& Blob() const { return FBlob; }
  bool Empty() const { return FBlob.empty(); }
  // The whole blob is compared, never a digest of it.
  bool operator==(const TSSHPublicKey& Other) const { return FBlob == Other.FBlob; }

private:
  std::string FType;
  std::string FBlob;
};

// Text from the peer (user names, commands) as a log line may hold it: control
// bytes become "?", and at most Max bytes are kept.
std::string SSHPrintableText(std::string_view Text, size_t Max);

// A new private host key in the OpenSSH text form, or empty on failure.
std::string GenerateSSHHostKeyText();
// Whether Text holds a private key the server can use.
bool SSHHostKeyLoads(const std::string& Text);
// "type base64" of the public half of a private key text; empty on failure.
std::string SSHPublicKeyOfHostKey(const std::string& Text);
// "SHA256:..." of the public half, as ssh-keygen -l shows it; empty on failure.
std::string SSHHostKeyFingerprint(const std::string& Text);

struct TSSHKeyboardPrompt
{
  std::string Text;
  bool Echo = false;
};

struct TSSHKeyboardRequest
{
  std::string Name;
  std::string Instruction;
  std::vector<TSSHKeyboardPrompt> Prompts;
};

// A "forwarded-tcpip" channel to open towards the client: the forwarding as
// the client asked for it (address and port) and the connecting peer.
struct TSSHForwardedChannelRequest
{
  std::string ConnectedAddress;
  int32_t ConnectedPort = 0;
  std::string OriginAddress;
  int32_t OriginPort = 0;
  // On the connection's thread: the open channel, or none when the client
  // refused it, too many were open or the connection ended.
  std::function<void(const std::shared_ptr<TSSHChannel>&)> Done;
};

class ISSHConnectionEvents
{
public:
  virtual ~ISSHConnectionEvents() = default;

  // A request of the client to authenticate User by Type; false refuses it
  // without looking further.
  virtual bool OnAuthAttempt(const std::string& User, int32_t Type) = 0;
  virtual bool OnAuthPassword(const std::string& User, const std::string& Password) = 0;
  // Signed is false while the client only asks whether the key would do.
  virtual bool OnAuthPublicKey(const std::string& User, const TSSHPublicKey& Key, bool Signed) = 0;
  // Fills the prompts of a keyboard-interactive request.
  virtual void OnAuthKeyboard(const std::string& User, TSSHKeyboardRequest& Request) = 0;
  virtual bool OnAuthKeyboardResponse(const std::string& User, const std::vector<std::string>& Answers) = 0;
  virtual void OnAuthFailed(const std::string& User, int32_t Type) = 0;
  virtual void OnAuthenticated(const std::string& User) = 0;

  virtual void OnTerminalRequest(TSSHChannel& Channel, const TSSHTerminalInfo& Info) = 0;
  // The serving side is in place (handlers set) when these answer true.
  virtual bool OnOpenShell(const std::shared_ptr<TSSHChannel>& Channel) = 0;
  virtual bool OnOpenCommand(const std::shared_ptr<TSSHChannel>& Channel, const std::string& Command) = 0;
  virtual bool OnOpenSubsystem(const std::shared_ptr<TSSHChannel>& Channel, const std::string& Name) = 0;
  // "tcpip-forward" and "cancel-tcpip-forward"; true accepts, with the port
  // that was bound in BoundPort (the reply names it when the client asked
  // for port 0).
  virtual bool OnGlobalRequest(const std::string& Name, const std::string& Address, int32_t Port,
                               int32_t& BoundPort) = 0;
  virtual void OnError(int32_t Code, const std::string& Text) = 0;
};

class TSSHServerConnection
{
public:
  // Session channels (shell, exec, subsystem) and forwarded ones, each.
  static constexpr size_t MaxChannels = 10;
  static constexpr size_t MaxForwardedChannels = 64;
  static constexpr int32_t MaxAuthAttempts = 20;
  static constexpr size_t WriteChunk = 65536;

  // Takes Socket over (it is closed with the connection). SoftwareName
  // follows "SSH-2.0-" in the identification.
  TSSHServerConnection(int Socket, std::string HostKeyText, std::string SoftwareName,
                       ISSHConnectionEvents& Events);
  ~TSSHServerConnection();
  TSSHServerConnection(const TSSHServerConnection&) = delete;
  TSSHServerConnection& operator=(const TSSHServerConnection&) = delete;

  // Sets the session up and sends the identification; false (after OnError)
  // when that failed, for instance for a host key that does not load.
  bool Start();
  // Waits up to TimeoutMs for the peer or for output of a channel and handles
  // what came; false once the connection has ended.
  bool Poll(int32_t TimeoutMs);
  bool Authenticated() const;
  // True when the peer ended the connection (rather than an error).
  bool PeerClosed() const;
  // The methods still offered (a set of TSSHAuthType).
  void SetAuthMethods(int32_t Mask);
  // Any thread: Poll returns soon and moves channel output.
  void Wake();
  // Any thread: opens a "forwarded-tcpip" channel at the next poll; Done
  // is called on the connection's thread in any case.
  void OpenForwardedChannel(TSSHForwardedChannelRequest Request);
  // Ends the connection; with Abort the socket is reset rather than closed.
  void Close(bool Abort);
  size_t ChannelCount() const;

  struct TImpl;

private:
  std::unique_ptr<TImpl> FImpl;
};

} // namespace corvalin
