/*
 * Reads and writes WebSocket frames. TWebSocketFrameReader::Next takes bytes in pieces of any
 * size, collects a header, lets StartFrame check it against the message in progress, copies and
 * unmasks the payload, and has FinishFrame decide whether a message is complete. Fragments gather
 * in FMessage while control frames use FControl, so a ping may arrive between two fragments. The
 * writing side appends frames to a string, in the shortest length form, which is the only one the
 * parser accepts.
 */
#include "httpserver/websocketframe.h"

#include "foundation/utf8.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

bool IsKnownOpcode(uint8_t Opcode)
{
  return Opcode <= woBinary || (Opcode >= woClose && Opcode <= woPong);
}

// Header bytes still needed once the first two are known.
size_t HeaderLengthFor(const uint8_t* Data)
{
  const uint8_t Length7 = Data[1] & 0x7F;
  const size_t Extended = Length7 == 126 ? 2 : Length7 == 127 ? 8 : 0;
  // A second byte of 0xFE means masked with length code 126: 2 + 2 + 4 = 8 header bytes. The
  // longest header is 2 + 8 + 4 = 14.
  return 2 + Extended + ((Data[1] & 0x80) != 0 ? 4 : 0);
}

// XOR undoes itself, so this both masks and unmasks. Offset is the position within the frame's
// payload: a piece that starts at byte 6 goes on with Mask[2].
void Unmask(uint8_t* Bytes, size_t Length, const uint8_t Mask[4], uint64_t Offset)
{
  for (size_t I = 0; I < Length; ++I)
    Bytes[I] ^= Mask[(Offset + I) & 3];
}

} // namespace

TWebSocketHeaderResult ParseWebSocketFrameHeader(const uint8_t* Data, size_t Length,
                                                 TWebSocketFrameHeader& Header)
{
  if (Length < 2)
    return whNeedMore;
  Header = {};
  Header.Final = (Data[0] & 0x80) != 0;
  Header.Reserved = Data[0] & 0x70;
  Header.Opcode = Data[0] & 0x0F;
  Header.Masked = (Data[1] & 0x80) != 0;
  if (Header.Reserved != 0 || !IsKnownOpcode(Header.Opcode))
    return whInvalid;
  const uint8_t Length7 = Data[1] & 0x7F;
  // Length codes 126 and 127 are refused here too, so a control payload always has its length in
  // the second byte. The reader relies on this limit when it copies into FControl.
  if (IsWebSocketControlOpcode(Header.Opcode) && (!Header.Final || Length7 > WebSocketMaxControlPayload))
    return whInvalid;
  Header.HeaderLength = HeaderLengthFor(Data);
  if (Length < Header.HeaderLength)
    return whNeedMore;
  size_t Offset = 2;
  if (Length7 == 126)
  {
    Header.PayloadLength = (uint64_t{Data[2]} << 8) | Data[3];
    Offset = 4;
    // A length that fits the shorter form is refused: 126 followed by 0x00 0x7D would announce
    // 125, which belongs in the second byte itself.
    if (Header.PayloadLength < 126)
      return whInvalid;
  }
  else if (Length7 == 127)
  {
    for (size_t I = 0; I < 8; ++I)
      Header.PayloadLength = (Header.PayloadLength << 8) | Data[2 + I];
    Offset = 10;
    // The top bit of a 64-bit length must be clear, and values up to 65535 belong in the two-byte
    // form.
    if ((Header.PayloadLength >> 63) != 0 || Header.PayloadLength <= 0xFFFF)
      return whInvalid;
  }
  else
    Header.PayloadLength = Length7;
  // The length check above covers the mask as well, so these four bytes are present.
  if (Header.Masked)
    std::memcpy(Header.Mask, Data + Offset, 4);
  return whComplete;
}

bool IsValidWebSocketCloseStatus(uint16_t Status)
{
  if (Status >= 3000 && Status <= 4999)
    return true;
  // 1004 is reserved; 1005, 1006 and 1015 only ever describe a close locally.
  return (Status >= 1000 && Status <= 1003) || (Status >= 1007 && Status <= 1011);
}

std::string WebSocketClosePayload(uint16_t Status, std::string_view Reason)
{
  std::string Payload;
  // The status goes high byte first: 1000 becomes 0x03 0xE8.
  Payload.push_back(static_cast<char>(Status >> 8));
  Payload.push_back(static_cast<char>(Status & 0xFF));
  Payload.append(Reason.substr(0, WebSocketMaxControlPayload - 2));
  return Payload;
}

void AppendWebSocketFrame(std::string& Out, uint8_t Opcode, bool Final, std::string_view Payload,
                          const uint8_t* Mask)
{
  const uint64_t Length = Payload.size();
  Out.push_back(static_cast<char>((Final ? 0x80 : 0x00) | (Opcode & 0x0F)));
  const uint8_t MaskBit = Mask != nullptr ? 0x80 : 0x00;
  // A payload of 300 bytes is written as 126, 0x01, 0x2C; one of 65536 needs 127 and eight bytes.
  if (Length < 126)
    Out.push_back(static_cast<char>(MaskBit | Length));
  else if (Length <= 0xFFFF)
  {
    Out.push_back(static_cast<char>(MaskBit | 126));
    Out.push_back(static_cast<char>(Length >> 8));
    Out.push_back(static_cast<char>(Length & 0xFF));
  }
  else
  {
    Out.push_back(static_cast<char>(MaskBit | 127));
    for (int Shift = 56; Shift >= 0; Shift -= 8)
      Out.push_back(static_cast<char>((Length >> Shift) & 0xFF));
  }
  if (Mask == nullptr)
  {
    Out.append(Payload);
    return;
  }
  Out.append(reinterpret_cast<const char*>(Mask), 4);
  // The payload is masked inside Out after it is appended, so the caller's bytes stay unchanged.
  // Start is taken after the mask, which must itself stay readable.
  const size_t Start = Out.size();
  Out.append(Payload);
  Unmask(reinterpret_cast<uint8_t*>(Out.data() + Start), Payload.size(), Mask, 0);
}

void AppendWebSocketMessage(std::string& Out, uint8_t Opcode, std::string_view Payload, size_t FragmentSize,
                            const uint8_t* Mask)
{
  ForEachWebSocketFragment(Opcode, Payload, FragmentSize,
                           [&Out, Mask](uint8_t FrameOpcode, bool Final, std::string_view Piece)
                           {
                             AppendWebSocketFrame(Out, FrameOpcode, Final, Piece, Mask);
                             return true;
                           });
}

void TWebSocketFrameBatch::AddMessage(uint8_t Opcode, std::string_view Payload, size_t FragmentSize)
{
  ForEachWebSocketFragment(Opcode, Payload, FragmentSize,
                           [this](uint8_t FrameOpcode, bool Final, std::string_view Piece)
                           {
                             AppendWebSocketFrame(FBytes, FrameOpcode, Final, Piece);
                             // Each entry is the offset just past a frame: payloads of 10 and 4
                             // bytes with two-byte headers give 12 and 18.
                             FEnds.push_back(FBytes.size());
                             return true;
                           });
}

void TWebSocketFrameBatch::Clear()
{
  FBytes.clear();
  FEnds.clear();
}

TWebSocketFrameReader::TWebSocketFrameReader(size_t MaxMessage, bool RequireMask)
    : FMaxMessage(MaxMessage), FRequireMask(RequireMask)
{
}

// A failure is final: Next returns wrError from then on because FErrorStatus is no longer zero, so
// Status must not be zero.
TWebSocketFrameReader::TResult TWebSocketFrameReader::Fail(uint16_t Status, const char* Reason)
{
  FErrorStatus = Status;
  FErrorReason = Reason;
  FMessage.clear();
  FMessage.shrink_to_fit();
  return wrError;
}

// wrNeedMore here means the frame is accepted and its payload may be read.
TWebSocketFrameReader::TResult TWebSocketFrameReader::StartFrame()
{
  if (FRequireMask && !FFrame.Masked)
    return Fail(wcProtocolError, "unmasked client frame");
  // Control frames leave before the fragment checks because they may come in the middle of a
  // message and do not change its state.
  if (IsWebSocketControlOpcode(FFrame.Opcode))
    return wrNeedMore;
  if (FFrame.Opcode == woContinuation && !FInMessage)
    return Fail(wcProtocolError, "continuation frame without a message");
  if (FFrame.Opcode != woContinuation && FInMessage)
    return Fail(wcProtocolError, "new message inside a fragmented one");
  // Subtracting avoids the overflow a sum with a huge announced length could have, and cannot go
  // below zero because earlier frames passed the same check. With a limit of 1000 and 600 bytes
  // held, 400 more pass and 401 fail.
  if (FFrame.PayloadLength > FMaxMessage - FMessage.size())
    return Fail(wcMessageTooBig, "message too big");
  if (!FInMessage)
  {
    FInMessage = true;
    // Continuation frames do not repeat the type, so the first frame's opcode is kept for the
    // whole message.
    FMessageOpcode = FFrame.Opcode;
  }
  // Memory follows the bytes that really arrive, not the length a header
  // announces: a client cannot make the server hold a megabyte for nothing.
  return wrNeedMore;
}

TWebSocketFrameReader::TResult TWebSocketFrameReader::FinishFrame(TWebSocketMessage& Message)
{
  // Reset before anything returns, so the next round starts with a new header.
  FInPayload = false;
  FHeaderCount = 0;
  if (IsWebSocketControlOpcode(FFrame.Opcode))
  {
    const size_t Length = static_cast<size_t>(FFrame.PayloadLength);
    Message.Opcode = FFrame.Opcode;
    // The payload is a view into the reader's own buffer, so the caller must use or copy it before
    // calling Next again.
    Message.Payload = std::string_view(reinterpret_cast<const char*>(FControl), Length);
    Message.CloseStatus = 0;
    if (FFrame.Opcode == woClose)
    {
      // A close payload is either empty, reported as wcNoStatus, or starts with a two-byte status;
      // one byte can be neither.
      if (Length == 1)
        return Fail(wcProtocolError, "close frame with a one-byte payload");
      Message.CloseStatus = wcNoStatus;
      if (Length >= 2)
      {
        Message.CloseStatus = static_cast<uint16_t>((FControl[0] << 8) | FControl[1]);
        if (!IsValidWebSocketCloseStatus(Message.CloseStatus))
          return Fail(wcProtocolError, "close frame with an invalid status");
        if (!IsWellFormedUTF8(FControl + 2, Length - 2))
          return Fail(wcInvalidPayload, "close reason is not UTF-8");
        Message.Payload.remove_prefix(2);
      }
    }
    return wrMessage;
  }
  if (!FFrame.Final)
    return wrNeedMore;
  // The text is checked only once whole, since a fragment may end in the middle of a character.
  if (FMessageOpcode == woText && !IsWellFormedUTF8(FMessage.data(), FMessage.size()))
    return Fail(wcInvalidPayload, "text message is not UTF-8");
  FInMessage = false;
  // Payload views FMessage, so clearing it is left to the next call of Next.
  FDeliveredMessage = true;
  Message.Opcode = FMessageOpcode;
  Message.Payload = FMessage;
  Message.CloseStatus = 0;
  return wrMessage;
}

// Returns after one message at most; the caller calls again with the bytes after Used until it
// gets wrNeedMore, which means all of Data was taken. A header or payload cut off at the end of
// Data continues in the next call.
TWebSocketFrameReader::TResult TWebSocketFrameReader::Next(const uint8_t* Data, size_t Length, size_t& Used,
                                                           TWebSocketMessage& Message)
{
  Used = 0;
  if (FErrorStatus != 0)
    return wrError;
  if (FDeliveredMessage)
  {
    FDeliveredMessage = false;
    FMessage.clear();
    // One large message must not pin its memory for the connection's life.
    if (FMessage.capacity() > KeptMessageCapacity)
      FMessage.shrink_to_fit();
  }
  for (;;)
  {
    if (!FInPayload)
    {
      // Collect the header byte by byte up to its announced length, so
      // nothing beyond this frame is ever taken.
      size_t Needed = FHeaderCount < 2 ? 2 : HeaderLengthFor(FHeaderBytes);
      while (FHeaderCount < Needed)
      {
        if (Used == Length)
          return wrNeedMore;
        FHeaderBytes[FHeaderCount++] = Data[Used++];
        // The second byte settles the header's length, so the target grows from 2 only now.
        if (FHeaderCount == 2)
          Needed = HeaderLengthFor(FHeaderBytes);
      }
      switch (ParseWebSocketFrameHeader(FHeaderBytes, FHeaderCount, FFrame))
      {
      case whInvalid:
        return Fail(wcProtocolError, "invalid frame header");
      case whNeedMore: // cannot happen: the header is complete
        return Fail(wcProtocolError, "invalid frame header");
      case whComplete:
        break;
      }
      if (StartFrame() == wrError)
        return wrError;
      FInPayload = true;
      FPayloadRead = 0;
    }
    const uint64_t Rest = FFrame.PayloadLength - FPayloadRead;
    // The smaller value is chosen in 64 bits before narrowing, so a large announced length is not
    // cut off.
    const size_t Take = static_cast<size_t>(std::min<uint64_t>(Rest, Length - Used));
    // A frame without payload skips the copy and is finished at once, even when Data is used up.
    if (Take > 0)
    {
      uint8_t* Target;
      if (IsWebSocketControlOpcode(FFrame.Opcode))
        Target = FControl + FPayloadRead;
      else
      {
        const size_t Start = FMessage.size();
        FMessage.resize(Start + Take);
        Target = reinterpret_cast<uint8_t*>(FMessage.data() + Start);
      }
      std::memcpy(Target, Data + Used, Take);
      // FPayloadRead must still be the count before this piece, so that the mask continues where
      // the last piece stopped.
      if (FFrame.Masked)
        Unmask(Target, Take, FFrame.Mask, FPayloadRead);
      Used += Take;
      FPayloadRead += Take;
    }
    if (FPayloadRead < FFrame.PayloadLength)
      return wrNeedMore;
    const TResult Result = FinishFrame(Message);
    // wrNeedMore from FinishFrame means a fragment ended but its message did not, so the loop goes
    // on to the next header.
    if (Result != wrNeedMore)
      return Result;
    if (Used == Length)
      return wrNeedMore;
  }
}

} // namespace corvalin
