/*
 * Exercises the websocket frame code from single headers up to whole messages. Header parsing is
 * checked against hand-written bytes, and the writer's output is then read back with that parser.
 * The reader tests build masked client frames with the same writer and feed them through ReadAll
 * or straight into Next, which reports the bytes it took and either a message, a need for more
 * input or an error. Input is cut into pieces of several sizes, since the outcome must not depend
 * on where a read ends. The remaining tests pin down the size bound, the memory held and the rule
 * that a failed reader takes nothing more.
 */
#include "httpserver/websocketframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The key travels in each masked frame, so the reader needs no knowledge of this one. Its four
// bytes all differ and none is zero, so a payload left masked or unmasked with the wrong key byte
// shows up.
const uint8_t FrameTestMask[4] = {0x37, 0xFA, 0x21, 0x3D};

// Takes numbers instead of a string literal because frames contain zero bytes, at which a string
// built from a plain literal would end.
std::string Bytes(std::initializer_list<int> List)
{
  std::string Out;
  for (int Byte : List)
    Out.push_back(static_cast<char>(Byte));
  return Out;
}

// Builds one frame as a client sends it. For payloads up to 125 bytes the head is 6 bytes long:
// two of header and four of mask.
std::string Masked(uint8_t Opcode, bool Final, std::string_view Payload)
{
  std::string Out;
  AppendWebSocketFrame(Out, Opcode, Final, Payload, FrameTestMask);
  return Out;
}

// What one ReadAll run produced. An ErrorStatus of 0 means the reader never failed, and Messages
// keeps what was handed out before a failure.
struct TReadOutcome
{
  std::vector<std::pair<uint8_t, std::string>> Messages;
  uint16_t ErrorStatus = 0;
  size_t Taken = 0;
};

// Feeds Input in pieces of Step bytes and gathers what the reader hands out.
TReadOutcome ReadAll(const std::string& Input, size_t Step, size_t MaxMessage = WebSocketDefaultMaxMessage)
{
  TWebSocketFrameReader Reader(MaxMessage);
  TReadOutcome Outcome;
  size_t Offset = 0;
  while (Offset < Input.size())
  {
    // The last piece may be shorter: 10 bytes in steps of 4 arrive as 4, 4 and 2.
    const size_t Piece = std::min(Step, Input.size() - Offset);
    size_t PieceOffset = 0;
    // One piece can hold several frames, and Next returns after each message, so it is called
    // again on the rest of the piece.
    while (PieceOffset < Piece)
    {
      size_t Used = 0;
      TWebSocketMessage Message;
      const auto Result = Reader.Next(reinterpret_cast<const uint8_t*>(Input.data()) + Offset + PieceOffset,
                                      Piece - PieceOffset, Used, Message);
      // Counted before the result is looked at, so that Taken includes what the failing call took.
      PieceOffset += Used;
      Outcome.Taken += Used;
      if (Result == TWebSocketFrameReader::wrError)
      {
        Outcome.ErrorStatus = Reader.ErrorStatus();
        return Outcome;
      }
      // The payload is copied at once because the reader may give up its memory with the next
      // call. A result that is neither error nor message means more input is needed, and then the
      // whole piece must have been taken.
      if (Result == TWebSocketFrameReader::wrMessage)
        Outcome.Messages.emplace_back(Message.Opcode, std::string(Message.Payload));
      else
        EXPECT_EQ(PieceOffset, Piece);
    }
    Offset += Piece;
  }
  return Outcome;
}

TEST(WebSocketFrameHeader, DecodesLengthsAndRefusesWhatCanNeverBeValid)
{
  // A second byte of 0x85 is the mask bit plus length 5, so the header is 2 + 4 = 6 bytes. 0x7E
  // announces a 16-bit length, where 01 00 means 256, and 0x7F a 64-bit one. A length in a longer
  // form than it needs is invalid: 00 7D is 125, which fits the second byte itself. The zeros in
  // rows that do not complete are not compared.
  const struct
  {
    const char* Name;
    std::string Header;
    TWebSocketHeaderResult Result;
    uint64_t PayloadLength;
    size_t HeaderLength;
  } Cases[] = {
      {"empty", "", whNeedMore, 0, 0},
      {"one byte", Bytes({0x81}), whNeedMore, 0, 0},
      {"short text", Bytes({0x81, 0x05}), whComplete, 5, 2},
      {"masked short", Bytes({0x81, 0x85, 1, 2, 3, 4}), whComplete, 5, 6},
      {"mask cut", Bytes({0x81, 0x85, 1, 2, 3}), whNeedMore, 0, 0},
      {"16-bit length", Bytes({0x82, 0x7E, 0x01, 0x00}), whComplete, 256, 4},
      {"16-bit cut", Bytes({0x82, 0x7E, 0x01}), whNeedMore, 0, 0},
      {"64-bit length", Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}), whComplete, 65536, 10},
      {"64-bit top bit", Bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 1, 0, 0}), whInvalid, 0, 0},
      {"16-bit not shortest", Bytes({0x82, 0x7E, 0x00, 0x7D}), whInvalid, 0, 0},
      {"64-bit not shortest", Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), whInvalid, 0, 0},
      {"RSV1", Bytes({0xC1, 0x00}), whInvalid, 0, 0},
      {"RSV3", Bytes({0x91, 0x00}), whInvalid, 0, 0},
      {"opcode 3", Bytes({0x83, 0x00}), whInvalid, 0, 0},
      {"opcode 11", Bytes({0x8B, 0x00}), whInvalid, 0, 0},
      {"fragmented ping", Bytes({0x09, 0x00}), whInvalid, 0, 0},
      {"ping of 126", Bytes({0x89, 0x7E, 0x00, 0x7E}), whInvalid, 0, 0},
      {"ping of 125", Bytes({0x89, 0x7D}), whComplete, 125, 2},
      {"close", Bytes({0x88, 0x02}), whComplete, 2, 2},
  };
  for (const auto& Case : Cases)
  {
    TWebSocketFrameHeader Header;
    const auto Result = ParseWebSocketFrameHeader(reinterpret_cast<const uint8_t*>(Case.Header.data()),
                                                  Case.Header.size(), Header);
    EXPECT_EQ(Result, Case.Result) << Case.Name;
    // The header's lengths are compared only once it is complete; for the other results the result
    // alone counts.
    if (Result == whComplete)
    {
      EXPECT_EQ(Header.PayloadLength, Case.PayloadLength) << Case.Name;
      EXPECT_EQ(Header.HeaderLength, Case.HeaderLength) << Case.Name;
    }
  }
}

TEST(WebSocketFrameWriter, ServerFramesAreUnmaskedAndUseTheShortestLength)
{
  // The lengths sit on both sides of each change of form: 125 is the last to fit the second byte,
  // 126 the first with 16 bits, 65535 the last with 16 bits and 65536 the first with 64.
  const struct
  {
    size_t Length;
    std::string Head;
  } Cases[] = {
      {0, Bytes({0x82, 0x00})},
      {125, Bytes({0x82, 0x7D})},
      {126, Bytes({0x82, 0x7E, 0x00, 0x7E})},
      {65535, Bytes({0x82, 0x7E, 0xFF, 0xFF})},
      {65536, Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& Case : Cases)
  {
    std::string Out;
    AppendWebSocketFrame(Out, woBinary, true, std::string(Case.Length, 'x'));
    // Stops the test on a wrong size before the head is cut out and compared. A payload of 126
    // bytes, for example, gives 4 + 126 = 130.
    ASSERT_EQ(Out.size(), Case.Head.size() + Case.Length) << Case.Length;
    EXPECT_EQ(Out.substr(0, Case.Head.size()), Case.Head) << Case.Length;
    TWebSocketFrameHeader Header;
    EXPECT_EQ(ParseWebSocketFrameHeader(reinterpret_cast<const uint8_t*>(Out.data()), Out.size(), Header),
              whComplete);
    EXPECT_FALSE(Header.Masked);
  }
}

TEST(WebSocketFrameWriter, MessagesLeaveInFragmentsOf1024)
{
  // An empty message still needs one frame. 1025 bytes split into 1024 + 1 and 3000 into 1024 +
  // 1024 + 952, while 4096 gives exactly four frames with no empty one behind them.
  const struct
  {
    size_t Length;
    size_t Frames;
  } Cases[] = {{0, 1}, {1, 1}, {1024, 1}, {1025, 2}, {3000, 3}, {4096, 4}};
  for (const auto& Case : Cases)
  {
    std::string Text(Case.Length, 'a');
    // Since 1024 is no multiple of 26, the second fragment starts with k instead of a, so swapped
    // or repeated fragments would change the joined text.
    for (size_t I = 0; I < Text.size(); ++I)
      Text[I] = static_cast<char>('a' + I % 26);
    std::string Out;
    AppendWebSocketMessage(Out, woText, Text);
    // Walk the frames: first text, then continuations, only the last final.
    size_t Offset = 0;
    size_t Frames = 0;
    std::string Joined;
    while (Offset < Out.size())
    {
      TWebSocketFrameHeader Header;
      ASSERT_EQ(ParseWebSocketFrameHeader(reinterpret_cast<const uint8_t*>(Out.data()) + Offset,
                                          Out.size() - Offset, Header),
                whComplete);
      EXPECT_EQ(Header.Opcode, Frames == 0 ? woText : woContinuation);
      EXPECT_LE(Header.PayloadLength, WebSocketFragmentSize);
      // Offset first steps over the header, so that it points at the payload for the append. No
      // unmasking is needed, as the message was written without a mask.
      Offset += Header.HeaderLength;
      Joined.append(Out, Offset, static_cast<size_t>(Header.PayloadLength));
      Offset += static_cast<size_t>(Header.PayloadLength);
      ++Frames;
      // Offset is already behind this frame's payload here, so it equals the size only for the
      // last frame.
      EXPECT_EQ(Header.Final, Offset == Out.size()) << Case.Length;
    }
    EXPECT_EQ(Frames, Case.Frames) << Case.Length;
    EXPECT_EQ(Joined, Text);
  }
}

TEST(WebSocketFrameReader, AssemblesMessagesWhateverTheReadSizes)
{
  std::string Stream;
  // Becomes three masked frames of 1024, 1024 and 952 bytes.
  AppendWebSocketMessage(Stream, woText, std::string(3000, 'q'), 1024, FrameTestMask);
  Stream += Masked(woPing, true, "are you there");
  // A pong and a ping between the fragments of a binary message.
  Stream += Masked(woBinary, false, std::string("\x00\x01", 2));
  Stream += Masked(woPong, true, "");
  // An empty fragment in the middle is allowed and adds nothing to the message.
  Stream += Masked(woContinuation, false, "");
  Stream += Masked(woPing, true, "p");
  Stream += Masked(woContinuation, true, "\xFF");
  Stream += Masked(woText, true, "");
  Stream += Masked(woClose, true, WebSocketClosePayload(1000, "bye"));
  // Control frames are handed out as soon as they are complete, so the pong and the second ping
  // come before the binary message they interrupt. The close message's payload is its reason
  // alone; the status in front of it is not part of it.
  const std::vector<std::pair<uint8_t, std::string>> Expected = {
      {woText, std::string(3000, 'q')},
      {woPing, "are you there"},
      {woPong, ""},
      {woPing, "p"},
      {woBinary, std::string("\x00\x01\xFF", 3)},
      {woText, ""},
      {woClose, "bye"},
  };
  // Steps of one byte cut every header and mask apart, while the last step delivers the whole
  // stream in one piece, where a single call must not run past its message.
  for (size_t Step : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, Stream.size()})
  {
    const TReadOutcome Outcome = ReadAll(Stream, Step);
    EXPECT_EQ(Outcome.ErrorStatus, 0) << Step;
    EXPECT_EQ(Outcome.Messages, Expected) << Step;
    EXPECT_EQ(Outcome.Taken, Stream.size()) << Step;
  }
}

TEST(WebSocketFrameReader, RefusesWhatAClientMustNotSend)
{
  // Leaving out the mask gives a frame as a server writes it, which the reader must refuse from a
  // client.
  const std::string Unmasked = []
  {
    std::string Out;
    AppendWebSocketFrame(Out, woText, true, "hello");
    return Out;
  }();
  // Written by hand to get the forbidden length: 0xFE is the mask bit plus the 16-bit marker, and
  // 00 7E is 126. The zero mask leaves the payload unchanged.
  std::string LongPing = Bytes({0x89, 0xFE, 0x00, 0x7E}) + std::string(4, '\0') + std::string(126, 'p');
  // UTF-8 is judged over the joined message: E2 82 and AC in two frames form one valid character,
  // while ED A0 80 encodes a surrogate and is refused. Status 1005 is reserved for reporting that
  // no status came, so it may not be sent. The bound likewise applies to the sum of the fragments:
  // 1000 + 25 = 1025 is one byte over 1024.
  const struct
  {
    const char* Name;
    std::string Input;
    uint16_t Status;
    size_t MessagesBefore;
  } Cases[] = {
      {"unmasked text", Unmasked, wcProtocolError, 0},
      {"unmasked after a good one", Masked(woText, true, "ok") + Unmasked, wcProtocolError, 1},
      {"reserved bit", Bytes({0xC1, 0x80, 0, 0, 0, 0}), wcProtocolError, 0},
      {"opcode 5", Bytes({0x85, 0x80, 0, 0, 0, 0}), wcProtocolError, 0},
      {"fragmented close", Bytes({0x08, 0x80, 0, 0, 0, 0}), wcProtocolError, 0},
      {"ping of 126", LongPing, wcProtocolError, 0},
      {"64-bit top bit", Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9}), wcProtocolError, 0},
      {"continuation first", Masked(woContinuation, true, "x"), wcProtocolError, 0},
      {"text inside a fragmented message", Masked(woText, false, "a") + Masked(woText, true, "b"),
       wcProtocolError, 0},
      {"close of one byte", Masked(woClose, true, "\x03"), wcProtocolError, 0},
      {"close status 1005", Masked(woClose, true, WebSocketClosePayload(1005)), wcProtocolError, 0},
      {"close status 999", Masked(woClose, true, WebSocketClosePayload(999)), wcProtocolError, 0},
      {"close reason not UTF-8", Masked(woClose, true, WebSocketClosePayload(1000, "\xC0\x80")),
       wcInvalidPayload, 0},
      {"text not UTF-8", Masked(woText, true, "caf\xC3"), wcInvalidPayload, 0},
      {"text split inside a character is fine, then bad",
       Masked(woText, false, "\xE2\x82") + Masked(woContinuation, true, "\xAC") +
           Masked(woText, true, "\xED\xA0\x80"),
       wcInvalidPayload, 1},
      {"message above the bound", Masked(woBinary, true, std::string(1025, 'b')), wcMessageTooBig, 0},
      {"fragments above the bound",
       Masked(woBinary, false, std::string(1000, 'b')) + Masked(woContinuation, true, std::string(25, 'b')),
       wcMessageTooBig, 0},
  };
  // Each input is read byte by byte and in one piece, and both must fail with the same status
  // after the same number of messages.
  for (const auto& Case : Cases)
    for (size_t Step : {size_t{1}, Case.Input.size()})
    {
      const TReadOutcome Outcome = ReadAll(Case.Input, Step, 1024);
      EXPECT_EQ(Outcome.ErrorStatus, Case.Status) << Case.Name << " step " << Step;
      EXPECT_EQ(Outcome.Messages.size(), Case.MessagesBefore) << Case.Name << " step " << Step;
    }
}

// A client may split a message into as many frames as it likes; the count
// costs it reading time only, the joined size stays under the bound, and
// past the bound the close comes within the bound's worth of frames.
TEST(WebSocketFrameReader, AHundredThousandTinyFragments)
{
  constexpr size_t Count = 100000;
  // Builds one opening frame, Count - 2 in the middle and a final one, so exactly Count frames in
  // all.
  auto Fragments = [](std::string_view Piece)
  {
    std::string Stream = Masked(woText, false, Piece);
    for (size_t Index = 1; Index + 1 < Count; ++Index)
      Stream += Masked(woContinuation, false, Piece);
    return Stream + Masked(woContinuation, true, Piece);
  };
  // Each frame is 2 + 4 + 1 = 7 bytes long, 700,000 in all; the empty ones below take 6 bytes
  // each.
  const std::string OneByte = Fragments("a");
  const std::string Empty = Fragments("");
  // With one-byte fragments a step of 7 delivers exactly one frame at a time, while with the empty
  // ones the cuts drift through the 6-byte frames.
  for (size_t Step : {size_t{7}, size_t{4096}})
  {
    const TReadOutcome Whole = ReadAll(OneByte, Step);
    EXPECT_EQ(Whole.ErrorStatus, 0) << Step;
    ASSERT_EQ(Whole.Messages.size(), 1u) << Step;
    EXPECT_EQ(Whole.Messages[0].second, std::string(Count, 'a')) << Step;

    // 1,024 fragments just fit and the 1,025th fails, so the reader stops after about 7,175 of the
    // 700,000 bytes.
    const TReadOutcome Bounded = ReadAll(OneByte, Step, 1024);
    EXPECT_EQ(Bounded.ErrorStatus, wcMessageTooBig) << Step;
    EXPECT_TRUE(Bounded.Messages.empty()) << Step;
    // Seven bytes a frame: refused at the frame that passes 1,024 bytes.
    EXPECT_LE(Bounded.Taken, (1024 + 1) * 7 + Step) << Step;

    // Empty fragments add nothing to the joined size, so even 100,000 of them stay under the bound
    // and end as one empty message.
    const TReadOutcome Nothing = ReadAll(Empty, Step, 1024);
    EXPECT_EQ(Nothing.ErrorStatus, 0) << Step;
    ASSERT_EQ(Nothing.Messages.size(), 1u) << Step;
    EXPECT_TRUE(Nothing.Messages[0].second.empty()) << Step;
  }
}

TEST(WebSocketFrameReader, ABigLengthIsRefusedBeforeAnyPayloadArrives)
{
  // A header announcing 4 GiB must be refused on its own, not buffered.
  const std::string Header = Bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4});
  TWebSocketFrameReader Reader;
  size_t Used = 0;
  TWebSocketMessage Message;
  EXPECT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Header.data()), Header.size(), Used, Message),
            TWebSocketFrameReader::wrError);
  // The status stays readable after the failure, which is how ReadAll gets it too.
  EXPECT_EQ(Reader.ErrorStatus(), wcMessageTooBig);
  // Once failed it takes nothing more.
  EXPECT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Header.data()), Header.size(), Used, Message),
            TWebSocketFrameReader::wrError);
  // Both calls write to the same counter, so zero here shows that the repeated call took none of
  // the header.
  EXPECT_EQ(Used, 0u);
}

TEST(WebSocketFrameReader, MemoryFollowsWhatArrivesNotWhatIsAnnounced)
{
  // A header announcing 1,000,000 bytes, then 100 of them.
  const std::string Frame = Masked(woBinary, true, std::string(1000000, 'x'));
  TWebSocketFrameReader Reader;
  size_t Used = 0;
  TWebSocketMessage Message;
  // The head takes 2 + 8 + 4 = 14 bytes, as the length needs the 64-bit form, so 114 bytes carry
  // 100 of payload.
  ASSERT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Frame.data()), 114, Used, Message),
            TWebSocketFrameReader::wrNeedMore);
  // Reserving the announced size up front would hold about 1,000,000 bytes here.
  EXPECT_LT(Reader.HeldBytes(), 4096u);
  // Once the large message is handed out, its memory goes with the next call.
  ASSERT_EQ(
      Reader.Next(reinterpret_cast<const uint8_t*>(Frame.data()) + 114, Frame.size() - 114, Used, Message),
      TWebSocketFrameReader::wrMessage);
  // Checked before the next call, which may release the memory behind this payload.
  EXPECT_EQ(Message.Payload.size(), 1000000u);
  const std::string Small = Masked(woText, true, "small");
  ASSERT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Small.data()), Small.size(), Used, Message),
            TWebSocketFrameReader::wrMessage);
  // The small message reuses the reader that had grown for the large one; what it still holds must
  // have shrunk to the capacity it may keep.
  EXPECT_LE(Reader.HeldBytes(), TWebSocketFrameReader::KeptMessageCapacity);
}

TEST(WebSocketFrameReader, NeverTakesBytesOfTheNextFrame)
{
  const std::string Stream = Masked(woText, true, "one") + Masked(woText, true, "two");
  TWebSocketFrameReader Reader;
  size_t Used = 0;
  TWebSocketMessage Message;
  ASSERT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Stream.data()), Stream.size(), Used, Message),
            TWebSocketFrameReader::wrMessage);
  EXPECT_EQ(Message.Payload, "one");
  // Both frames are 6 + 3 = 9 bytes long, so half the stream is exactly the first one although
  // both were offered.
  EXPECT_EQ(Used, Stream.size() / 2);
  // A counter of its own keeps Used as the offset at which the second frame starts.
  size_t SecondUsed = 0;
  ASSERT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Stream.data()) + Used, Stream.size() - Used,
                        SecondUsed, Message),
            TWebSocketFrameReader::wrMessage);
  EXPECT_EQ(Message.Payload, "two");
}

// A close without payload is valid and reported as wcNoStatus, unlike the one-byte payload refused
// above, which is too short for a status.
TEST(WebSocketFrameReader, CloseStatusIsReported)
{
  const struct
  {
    std::string Payload;
    uint16_t Status;
  } Cases[] = {
      {"", wcNoStatus}, {WebSocketClosePayload(1000), 1000}, {WebSocketClosePayload(4000, "x"), 4000}};
  for (const auto& Case : Cases)
  {
    const std::string Frame = Masked(woClose, true, Case.Payload);
    TWebSocketFrameReader Reader;
    size_t Used = 0;
    TWebSocketMessage Message;
    ASSERT_EQ(Reader.Next(reinterpret_cast<const uint8_t*>(Frame.data()), Frame.size(), Used, Message),
              TWebSocketFrameReader::wrMessage);
    EXPECT_EQ(Message.Opcode, woClose);
    EXPECT_EQ(Message.CloseStatus, Case.Status);
  }
}

} // namespace
} // namespace corvalin
