/*
 * Turns a chunked body into plain bytes with a state machine that accepts input cut at any point,
 * since the partial line, a pending CR and the bytes left in the chunk stay in the object between
 * calls. Decode copies chunk data in blocks and takes everything else byte by byte; EndLine picks
 * the next state after a whole line. An object serves one body, as nothing leads out of dsDone or
 * dsError.
 */
#include "httpserver/chunkeddecoder.h"
#include "foundation/hextext.h"

#include <algorithm>

namespace corvalin
{

namespace
{

bool IsExtensionByte(char C)
{
  const auto B = static_cast<unsigned char>(C);
  return B == '\t' || (B >= 0x20 && B != 0x7F);
}

} // namespace

bool TChunkedDecoder::ParseSizeLine()
{
  size_t i = 0;
  uint64_t Size = 0;
  while (i < FLine.size() && HexDigitValue(FLine[i]) >= 0)
  {
    // A ninth digit fails, so Size stays within FFFFFFFF and cannot overflow; "1A" gives 1 * 16 +
    // 10 = 26.
    if (i == 8)
      return false;
    Size = Size * 16 + static_cast<uint64_t>(HexDigitValue(FLine[i]));
    ++i;
  }
  if (i == 0)
    return false;
  while (i < FLine.size() && (FLine[i] == ' ' || FLine[i] == '\t'))
    ++i;
  if (i < FLine.size())
  {
    if (FLine[i] != ';')
      return false;
    for (++i; i < FLine.size(); ++i)
      if (!IsExtensionByte(FLine[i]))
        return false;
  }
  FRemaining = Size;
  return true;
}

void TChunkedDecoder::EndLine()
{
  if (FState == dsSize)
  {
    if (!ParseSizeLine())
      FState = dsError;
    else
      FState = FRemaining == 0 ? dsTrailer : dsData;
  }
  else if (FLine.empty())
  {
    // Only an empty trailer line ends the body; another one is dropped and the state stays
    // dsTrailer.
    FState = dsDone;
  }
  FLine.clear();
}

size_t TChunkedDecoder::Decode(const char* Data, size_t Length, std::string& Out)
{
  size_t Used = 0;
  while (Used < Length && FState != dsDone && FState != dsError)
  {
    if (FState == dsData)
    {
      // FRemaining is above 0 here, because a size of 0 leads to dsTrailer, so each pass consumes
      // something.
      const size_t Take = static_cast<size_t>(std::min<uint64_t>(FRemaining, Length - Used));
      Out.append(Data + Used, Take);
      Used += Take;
      FRemaining -= Take;
      if (FRemaining == 0)
        FState = dsDataEnd;
      continue;
    }
    const char C = Data[Used++];
    if (FState == dsDataEnd)
    {
      if (!FSawCR && C == '\r')
        FSawCR = true;
      else if (FSawCR && C == '\n')
      {
        FSawCR = false;
        FState = dsSize;
      }
      else
        FState = dsError;
      continue;
    }
    // A size or trailer line.
    if (FState == dsTrailer && ++FTrailerBytes > MaxTrailer)
    {
      FState = dsError;
      continue;
    }
    if (FSawCR)
    {
      FSawCR = false;
      if (C == '\n')
        EndLine();
      else
        FState = dsError;
      continue;
    }
    if (C == '\r')
      FSawCR = true;
    else if (C == '\n' || C == '\0' || FLine.size() >= MaxChunkLine)
      FState = dsError;
    else
      FLine.push_back(C);
  }
  return Used;
}

} // namespace corvalin
