/*
 * Replays control records to produce the new image in order, on demand. The constructor checks the
 * header and sets up one decoder per section; Read then takes a record, forms its add part through
 * AddPiece and ReadBase, copies its extra part and moves the base position. What is left of a
 * record stays in FAdd, FCopy and FState, so a call may stop within it and the next goes on there.
 */
#include "monitoring/imagediff.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvalin
{

namespace
{

constexpr char Magic[] = "IMGDIFF";

[[noreturn]] void Corrupt()
{
  throw EStreamError("Invalid or corrupt diff file");
}

// A + B, or the corrupt-diff error when it leaves 64 bits.
int64_t CheckedAdd(int64_t A, int64_t B)
{
  int64_t Sum;
  if (__builtin_add_overflow(A, B, &Sum))
    Corrupt();
  return Sum;
}

} // namespace

int64_t LoadInt64LE(const uint8_t* P)
{
  uint64_t Value = 0;
  // Goes from the highest byte down, so P[0] ends lowest: bytes 0, 1 and six zeros give 256, eight
  // bytes of 255 give -1.
  for (int I = 7; I >= 0; --I)
    Value = Value << 8 | P[I];
  return static_cast<int64_t>(Value);
}

TFileDiffStream::TFileDiffStream(TStream& Base, TStream& Diff, int64_t MaxOutputSize)
    : FBase(Base), FBaseSize(Base.Size())
{
  if (Diff.Read(FHeader.data(), HeaderSize) != HeaderSize)
    throw EStreamError("Read error");
  if (std::memcmp(FHeader.data(), Magic, 7) != 0)
    throw EStreamError("Corrupt or invalid diff file");
  FOutputSize = LoadInt64LE(&FHeader[8]);
  int64_t Decoded[3];
  int64_t Stored[3];
  for (int I = 0; I < 3; ++I)
  {
    Decoded[I] = LoadInt64LE(&FHeader[16 + 16 * I]);
    Stored[I] = LoadInt64LE(&FHeader[24 + 16 * I]);
  }
  if (FOutputSize < 0 || FOutputSize > MaxOutputSize ||
      std::any_of(Decoded, Decoded + 3, [](int64_t V) { return V < 0; }) ||
      std::any_of(Stored, Stored + 3, [](int64_t V) { return V < 0; }))
    throw EStreamError("Corrupt or invalid diff file");

  // Each window checks that the diff holds its whole section; the windows
  // made so far go with the members when a later step throws.
  std::unique_ptr<TChunkStream>* Windows[3] = {&FControlWindow, &FDiffWindow, &FExtraWindow};
  // The header has just been read, so the control section starts here; each later section starts
  // where the stored length of the one before ends.
  int64_t Position = Diff.Position();
  for (int I = 0; I < 3; ++I)
  {
    *Windows[I] = std::make_unique<TChunkStream>(&Diff, Position, Stored[I]);
    Position += Stored[I];
    if (Diff.Seek(Position, soBeginning) != Position)
      throw EStreamError("Seek error");
  }
  // Declared after the windows in the class, the decoders are destroyed before them.
  FControl = std::make_unique<TDecompressionStream>(*FControlWindow, Decoded[0]);
  FDiff = std::make_unique<TDecompressionStream>(*FDiffWindow, Decoded[1]);
  FExtra = std::make_unique<TDecompressionStream>(*FExtraWindow, Decoded[2]);
  FBaseBytes = std::make_unique<std::array<uint8_t, PieceSize>>();
  FDiffBytes = std::make_unique<std::array<uint8_t, PieceSize>>();
}

int64_t TFileDiffStream::Write(const void*, int64_t)
{
  throw EStreamError("Write not implemented");
}

int64_t TFileDiffStream::Seek(int64_t Offset, TSeekOrigin)
{
  if (Offset != 0)
    throw EStreamError("Seek not implemented");
  return 0;
}

void TFileDiffStream::SetSize(int64_t)
{
  throw EStreamError("SetSize not implemented");
}

void TFileDiffStream::ReadBase(uint8_t* Buffer, int64_t N)
{
  const int64_t End = CheckedAdd(FBasePosition, N);
  const int64_t From = std::clamp<int64_t>(FBasePosition, 0, FBaseSize);
  const int64_t To = std::clamp<int64_t>(End, 0, FBaseSize);
  // Without this return, a base position of 100 in a 5-byte base would make Lead -95.
  if (From >= To)
  {
    std::memset(Buffer, 0, static_cast<size_t>(N));
    return;
  }
  // Base position -3, N 10 and a base of 5 bytes give 3 zeros, 5 base bytes and 2 zeros.
  const int64_t Lead = From - FBasePosition;
  std::memset(Buffer, 0, static_cast<size_t>(Lead));
  if (FBase.Position() != From && FBase.Seek(From, soBeginning) != From)
    Corrupt();
  if (FBase.Read(Buffer + Lead, To - From) != To - From)
    Corrupt();
  std::memset(Buffer + Lead + (To - From), 0, static_cast<size_t>(End - To));
}

void TFileDiffStream::AddPiece(uint8_t* Out, int64_t N)
{
  if (FDiff->Read(FDiffBytes->data(), N) != N)
    Corrupt();
  ReadBase(FBaseBytes->data(), N);
  const uint8_t* D = FDiffBytes->data();
  const uint8_t* B = FBaseBytes->data();
  // The sum wraps modulo 256, so a diff byte of 255 lowers the base byte by 1.
  for (int64_t I = 0; I < N; ++I)
    Out[I] = uint8_t(D[I] + B[I]);
  FBasePosition += N;
}

int64_t TFileDiffStream::Read(void* Buffer, int64_t Count)
{
  Count = std::min(Count, FOutputSize - FOutputPosition);
  if (Count <= 0)
    return 0;
  auto* Out = static_cast<uint8_t*>(Buffer);
  int64_t Done = 0;
  while (Done < Count)
  {
    if (FState == 0)
    {
      uint8_t Record[24];
      if (FControl->Read(Record, 24) != 24)
        Corrupt();
      FAdd = LoadInt64LE(Record);
      FCopy = LoadInt64LE(Record + 8);
      FSeek = LoadInt64LE(Record + 16);
      if (FAdd < 0 || FCopy < 0)
        Corrupt();
      // The 17th record in a row with neither part is refused, as such records would keep the loop
      // going without output.
      FEmptyRecords = FAdd == 0 && FCopy == 0 ? FEmptyRecords + 1 : 0;
      if (FEmptyRecords > MaxEmptyRecords)
        Corrupt();
      FState = 1;
    }
    if (FState == 1)
    {
      if (FAdd > 0)
      {
        if (FAdd > FOutputSize - FOutputPosition)
          Corrupt();
        const int64_t D = std::min(FAdd, Count - Done);
        // With 100000 to add and 70000 asked for, the pieces are 65536 and 4464, and 30000 stay in
        // FAdd for the next call.
        for (int64_t Piece = 0; Piece < D; Piece += PieceSize)
          AddPiece(Out + Done + Piece, std::min<int64_t>(PieceSize, D - Piece));
        FOutputPosition += D;
        FAdd -= D;
        Done += D;
      }
      if (FAdd == 0)
        FState = 2;
      continue;
    }
    if (FCopy > 0)
    {
      if (FCopy > FOutputSize - FOutputPosition)
        Corrupt();
      const int64_t N = std::min(FCopy, Count - Done);
      if (FExtra->Read(Out + Done, N) != N)
        Corrupt();
      FOutputPosition += N;
      FCopy -= N;
      Done += N;
    }
    if (FCopy == 0)
    {
      // The add part has already moved the base position: an add of 100 from 0 and a seek of -40
      // end at 60.
      FBasePosition = CheckedAdd(FBasePosition, FSeek);
      FState = 0;
    }
  }
  return Done;
}

} // namespace corvalin
