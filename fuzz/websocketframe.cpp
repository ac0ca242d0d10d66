// Websocket frames come from any browser or script: the reader must take
// only the bytes it is given, whatever the pieces they arrive in, keep every
// message within its bound, hand out only UTF-8 text, and read back what the
// writer makes of the messages it handed out.
#include "httpserver/websocketframe.h"
#include "foundation/utf8.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr size_t FuzzMaxMessage = 4096;
const uint8_t FuzzMask[4] = {0xA5, 0x01, 0x7E, 0xC3};

using TMessages = std::vector<std::pair<uint8_t, std::string>>;

TMessages ReadPieces(const uint8_t* Data, size_t Size, size_t Step, uint16_t& Error)
{
  corvalin::TWebSocketFrameReader Reader(FuzzMaxMessage);
  TMessages Messages;
  size_t Offset = 0;
  Error = 0;
  while (Offset < Size)
  {
    const size_t Piece = std::min(Step, Size - Offset);
    size_t Used = 0;
    corvalin::TWebSocketMessage Message;
    const auto Result = Reader.Next(Data + Offset, Piece, Used, Message);
    if (Used > Piece)
      __builtin_trap();
    Offset += Used;
    if (Result == corvalin::TWebSocketFrameReader::wrError)
    {
      if (Used != 0 && Reader.ErrorStatus() == 0)
        __builtin_trap();
      Error = Reader.ErrorStatus();
      break;
    }
    if (Result == corvalin::TWebSocketFrameReader::wrNeedMore && Used != Piece)
      __builtin_trap();
    if (Result == corvalin::TWebSocketFrameReader::wrMessage)
    {
      if (Message.Payload.size() > FuzzMaxMessage)
        __builtin_trap();
      if (corvalin::IsWebSocketControlOpcode(Message.Opcode) &&
          Message.Payload.size() > corvalin::WebSocketMaxControlPayload)
        __builtin_trap();
      if (Message.Opcode == corvalin::woText &&
          !corvalin::IsWellFormedUTF8(Message.Payload.data(), Message.Payload.size()))
        __builtin_trap();
      Messages.emplace_back(Message.Opcode, std::string(Message.Payload));
    }
  }
  return Messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size == 0)
    return 0;
  const size_t Step = 1 + Data[0] % 17;
  uint16_t WholeError = 0;
  uint16_t PieceError = 0;
  const TMessages Whole = ReadPieces(Data + 1, Size - 1, Size, WholeError);
  const TMessages Pieces = ReadPieces(Data + 1, Size - 1, Step, PieceError);
  if (Whole != Pieces || WholeError != PieceError)
    __builtin_trap();
  // What was handed out survives a trip through the writer.
  std::string Again;
  for (const auto& [Opcode, Payload] : Whole)
  {
    if (Opcode == corvalin::woClose)
      continue;
    if (corvalin::IsWebSocketControlOpcode(Opcode))
      corvalin::AppendWebSocketFrame(Again, Opcode, true, Payload, FuzzMask);
    else
      corvalin::AppendWebSocketMessage(Again, Opcode, Payload, 100, FuzzMask);
  }
  uint16_t AgainError = 0;
  const TMessages Reread =
      ReadPieces(reinterpret_cast<const uint8_t*>(Again.data()), Again.size(), Again.size(), AgainError);
  TMessages Expected;
  for (const auto& Message : Whole)
    if (Message.first != corvalin::woClose)
      Expected.push_back(Message);
  if (AgainError != 0 || Reread != Expected)
    __builtin_trap();
  return 0;
}
