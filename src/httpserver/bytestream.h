// The byte stream a web connection is served on. The connection object
// reads request bodies and writes replies only through it, so the listener
// can give it a plain TCP socket or a TLS socket (whose bytes come decrypted)
// and tests can give it one end of a socket pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

class TEasyPoll;
class TTCPSocket;

class THTTPByteStream
{
public:
  virtual ~THTTPByteStream() = default;
  // Up to Length bytes; 0 when none arrived within TimeoutMs; -1 when the
  // stream has ended or failed.
  virtual int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) = 0;
  // Writes every byte, waiting while the peer does not take them; false
  // when the stream failed or the peer took nothing for the send time-out.
  virtual bool SendAll(const void* Buffer, int64_t Length) = 0;
};

// Over a socket object (plain TCP or TLS), not owned. Bytes pushed back into
// the socket are delivered before the descriptor is waited on. The socket's
// send time-out is set, so a client that stops reading cannot hold a
// blocking send for ever.
class TSocketByteStream : public THTTPByteStream
{
public:
  static constexpr int32_t DefaultSendTimeoutMs = 60000;

  explicit TSocketByteStream(TTCPSocket& Socket, int32_t SendTimeoutMs = DefaultSendTimeoutMs);
  ~TSocketByteStream() override;

  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override;
  bool SendAll(const void* Buffer, int64_t Length) override;

  TTCPSocket& Socket() const { return FSocket; }

private:
  TTCPSocket& FSocket;
  int32_t FSendTimeoutMs;
  // Made on the first wait and kept: a wait per read of a large body.
  std::unique_ptr<TEasyPoll> FReadPoll;
};

// Serves bytes held in memory, in pieces of at most PieceSize, and keeps
// what is written: requests replayed from a buffer (fuzzing, benchmarks,
// tests of the parsers). After the last byte it reports the end of the
// stream.
class TStringByteStream : public THTTPByteStream
{
public:
  explicit TStringByteStream(std::string Input = {}, int32_t PieceSize = 65536)
      : FInput(std::move(Input)), FPieceSize(PieceSize > 0 ? PieceSize : 1)
  {
  }

  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override;
  bool SendAll(const void* Buffer, int64_t Length) override;

  void Append(std::string_view More) { FInput.append(More); }
  const std::string& Output() const { return FOutput; }
  void ClearOutput() { FOutput.clear(); }
  size_t Remaining() const { return FInput.size() - FRead; }

private:
  std::string FInput;
  size_t FRead = 0;
  int32_t FPieceSize;
  std::string FOutput;
};

} // namespace corvalin
