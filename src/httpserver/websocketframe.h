// Websocket framing (RFC 6455) of the server side: the frame header, a
// reader that turns a client's bytes into whole messages and control frames,
// and the writer of server frames.
//
// The reader holds at most one frame header (14 bytes), one control payload
// (125 bytes) and one message below its bound; it never reads outside the
// bytes it is given. What a client must not send ends the reading with the
// close status to answer: 1002 for a framing fault (reserved bits, unknown
// opcodes, fragmented or long control frames, a 64-bit length with its top
// bit set, a length not in its shortest form, an unmasked frame, a stray or
// missing continuation, a bad close payload), 1007 for text that is not
// UTF-8, 1009 for a message above the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

enum TWebSocketOpcode : uint8_t
{
  woContinuation = 0,
  woText = 1,
  woBinary = 2,
  woClose = 8,
  woPing = 9,
  woPong = 10
};

// Close status codes sent or checked by the server.
constexpr uint16_t wcNormalClosure = 1000;
constexpr uint16_t wcGoingAway = 1001;
constexpr uint16_t wcProtocolError = 1002;
constexpr uint16_t wcNoStatus = 1005; // never sent: a close frame without a status
constexpr uint16_t wcInvalidPayload = 1007;
constexpr uint16_t wcPolicyViolation = 1008;
constexpr uint16_t wcMessageTooBig = 1009;
constexpr uint16_t wcInternalError = 1011;

constexpr size_t WebSocketMaxControlPayload = 125;
constexpr size_t WebSocketMaxHeader = 14;
// Messages the server sends leave in fragments of this size.
constexpr size_t WebSocketFragmentSize = 1024;
// The largest message a client may send unless the reader is told otherwise.
constexpr size_t WebSocketDefaultMaxMessage = 1024 * 1024;

inline bool IsWebSocketControlOpcode(uint8_t Opcode)
{
  return (Opcode & 0x08) != 0;
}

struct TWebSocketFrameHeader
{
  bool Final = false;
  uint8_t Reserved = 0; // RSV1..RSV3 as the top bits of the first byte
  uint8_t Opcode = 0;
  bool Masked = false;
  uint8_t Mask[4] = {0, 0, 0, 0};
  uint64_t PayloadLength = 0;
  size_t HeaderLength = 0;
};

enum TWebSocketHeaderResult
{
  whComplete,
  whNeedMore,
  whInvalid
};

// Decodes the frame header at the start of Data. whNeedMore when Length does
// not hold it yet; whInvalid when the header can never be valid on its own
// (reserved bits, unknown opcode, a fragmented or long control frame, a
// length with the top bit set or not in its shortest form). Masking and the
// message state are the reader's business.
TWebSocketHeaderResult ParseWebSocketFrameHeader(const uint8_t* Data, size_t Length,
                                                 TWebSocketFrameHeader& Header);

// A status and reason as a close frame carries them.
std::string WebSocketClosePayload(uint16_t Status, std::string_view Reason = {});
// Whether a client may send Status in a close frame.
bool IsValidWebSocketCloseStatus(uint16_t Status);

// Appends one frame. Server frames go out unmasked; Mask (4 bytes) masks the
// payload as a client does (tests and tools).
void AppendWebSocketFrame(std::string& Out, uint8_t Opcode, bool Final, std::string_view Payload,
                          const uint8_t* Mask = nullptr);
// Calls Visit(Opcode, Final, Piece) for each frame of a data message split
// into pieces of at most FragmentSize bytes (an empty message is one empty
// frame): the first with Opcode, the rest continuations, the last final.
// Stops when Visit returns false, and gives false then.
template <typename TVisit>
bool ForEachWebSocketFragment(uint8_t Opcode, std::string_view Payload, size_t FragmentSize, TVisit&& Visit)
{
  if (FragmentSize == 0)
    FragmentSize = WebSocketFragmentSize;
  size_t Offset = 0;
  do
  {
    const size_t Piece = Payload.size() - Offset < FragmentSize ? Payload.size() - Offset : FragmentSize;
    const bool Final = Offset + Piece == Payload.size();
    if (!Visit(Offset == 0 ? Opcode : uint8_t{woContinuation}, Final, Payload.substr(Offset, Piece)))
      return false;
    Offset += Piece;
  } while (Offset < Payload.size());
  return true;
}

// Appends a data message split into frames of at most FragmentSize payload
// bytes (an empty message is one empty frame), the last with the final bit.
void AppendWebSocketMessage(std::string& Out, uint8_t Opcode, std::string_view Payload,
                            size_t FragmentSize = WebSocketFragmentSize, const uint8_t* Mask = nullptr);

// Server frames of several messages, framed once and then written as they
// stand to any number of clients: server frames carry no mask, so every
// client gets the same bytes. The frame ends let a writer cut the bytes
// between whole frames only.
class TWebSocketFrameBatch
{
public:
  // A data message in frames of at most FragmentSize payload bytes.
  void AddMessage(uint8_t Opcode, std::string_view Payload, size_t FragmentSize = WebSocketFragmentSize);
  void Clear();
  bool Empty() const { return FEnds.empty(); }
  const std::string& Bytes() const { return FBytes; }
  // The end of each frame in Bytes, in order.
  const std::vector<size_t>& FrameEnds() const { return FEnds; }

private:
  std::string FBytes;
  std::vector<size_t> FEnds;
};

// One whole data message (woText or woBinary, fragments joined) or one
// control frame, as the reader hands it out. Payload stays valid until the
// reader's next call.
struct TWebSocketMessage
{
  uint8_t Opcode = 0;
  std::string_view Payload;
  // For woClose: the status the client gave (wcNoStatus without one).
  uint16_t CloseStatus = 0;
};

class TWebSocketFrameReader
{
public:
  enum TResult
  {
    wrNeedMore, // every given byte was taken, no message is complete
    wrMessage,  // Message holds the next message; Used bytes were taken
    wrError     // the client broke the protocol: ErrorStatus, ErrorReason
  };

  explicit TWebSocketFrameReader(size_t MaxMessage = WebSocketDefaultMaxMessage, bool RequireMask = true);

  // Takes bytes from Data until a message is complete or the bytes run out;
  // Used tells how many were taken. After an error every call gives wrError
  // and takes nothing.
  TResult Next(const uint8_t* Data, size_t Length, size_t& Used, TWebSocketMessage& Message);

  // Memory kept for the message being assembled (at most a little above
  // what arrived of it; after a message, at most KeptMessageCapacity).
  size_t HeldBytes() const { return FMessage.capacity(); }
  static constexpr size_t KeptMessageCapacity = 65536;

  uint16_t ErrorStatus() const { return FErrorStatus; }
  const char* ErrorReason() const { return FErrorReason; }
  size_t MaxMessage() const { return FMaxMessage; }

private:
  TResult Fail(uint16_t Status, const char* Reason);
  TResult StartFrame();
  TResult FinishFrame(TWebSocketMessage& Message);

  const size_t FMaxMessage;
  const bool FRequireMask;
  uint8_t FHeaderBytes[WebSocketMaxHeader] = {};
  size_t FHeaderCount = 0;
  bool FInPayload = false;
  TWebSocketFrameHeader FFrame;
  uint64_t FPayloadRead = 0;
  // The data message being assembled (its first fragment's opcode) and the
  // current control frame's payload.
  bool FInMessage = false;
  uint8_t FMessageOpcode = 0;
  std::string FMessage;
  uint8_t FControl[WebSocketMaxControlPayload] = {};
  // The message handed out last is dropped on the next call.
  bool FDeliveredMessage = false;
  uint16_t FErrorStatus = 0;
  const char* FErrorReason = "";
};

} // namespace corvalin
