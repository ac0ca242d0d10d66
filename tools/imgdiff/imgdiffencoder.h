// The test-only writer of IMGDIFF files (the format that the image cache
// reads with TFileDiffStream), so that tests, fuzz corpora and benchmarks make
// their own diffs. Never part of the daemon.
//
// EncodeImageDiff finds the regions of the new image that line up with the
// base (a table of 16-byte samples of the base taken every 8 bytes, each
// region grown while at least half of the next 64 bytes still agree) and
// writes them as add records; what lies between them goes to the extra
// section. Sections are written as block streams: runs of zeros as block
// headers, the rest LZ77 + range coded where that is shorter, else stored.
#pragma once

#include "bonding/compressionlzbrrc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin::imgdiff
{

struct TControlRecord
{
  int64_t Add = 0;
  int64_t Copy = 0;
  int64_t Seek = 0;
};

inline void AppendInt32(std::string& Out, int32_t Value)
{
  for (int I = 0; I < 4; ++I)
    Out.push_back(char(uint32_t(Value) >> (8 * I)));
}

inline void AppendInt64(std::string& Out, int64_t Value)
{
  for (int I = 0; I < 8; ++I)
    Out.push_back(char(uint64_t(Value) >> (8 * I)));
}

// One block: Zeros zero bytes, then Payload stored (Coded false) or coded.
// Coded payloads that do not shrink are stored. An empty payload gives n = 0.
inline void AppendBlock(std::string& Out, int32_t Zeros, const uint8_t* Payload, int32_t Length,
                        bool Coded = true)
{
  AppendInt32(Out, Zeros);
  if (Length == 0)
  {
    AppendInt32(Out, 0);
    return;
  }
  if (Coded)
  {
    static thread_local TCompressionAlgorithmLZBRRC Coder;
    std::vector<uint8_t> Packed(size_t(Length) + 16);
    int32_t PackedLength = 0;
    if (Coder.Compress(Payload, Packed.data(), Length, Length, PackedLength))
    {
      AppendInt32(Out, PackedLength);
      AppendInt32(Out, Length);
      Out.append(reinterpret_cast<const char*>(Packed.data()), size_t(PackedLength));
      return;
    }
  }
  AppendInt32(Out, -Length);
  Out.append(reinterpret_cast<const char*>(Payload), size_t(Length));
}

// Data as a block stream: every run of 256 or more zeros becomes a block's
// zero count, the bytes up to the next such run (at most 65536) its payload.
inline std::string EncodeBlockStream(const uint8_t* Data, int64_t Size, bool Coded = true)
{
  constexpr int64_t LongRun = 256;
  constexpr int64_t BlockLimit = 65536;
  std::string Out;
  int64_t Pos = 0;
  while (Pos < Size)
  {
    int64_t Zeros = 0;
    while (Pos + Zeros < Size && Data[Pos + Zeros] == 0 && Zeros < INT32_MAX)
      ++Zeros;
    Pos += Zeros;
    int64_t End = Pos;
    int64_t Run = 0;
    while (End < Size && End - Pos < BlockLimit)
    {
      Run = Data[End] == 0 ? Run + 1 : 0;
      ++End;
      if (Run >= LongRun)
      {
        End -= Run;
        break;
      }
    }
    AppendBlock(Out, int32_t(Zeros), Data + Pos, int32_t(End - Pos), Coded);
    Pos = End;
  }
  return Out;
}

inline std::string EncodeBlockStream(const std::string& Data, bool Coded = true)
{
  return EncodeBlockStream(reinterpret_cast<const uint8_t*>(Data.data()), int64_t(Data.size()), Coded);
}

// A whole IMGDIFF file from ready sections (block streams) and their lengths.
inline std::string WriteImageDiffSections(int64_t NewSize, const std::string& Control, int64_t ControlDecoded,
                                          const std::string& Diff, int64_t DiffDecoded,
                                          const std::string& Extra, int64_t ExtraDecoded)
{
  std::string Out = "IMGDIFF";
  Out.push_back('0');
  AppendInt64(Out, NewSize);
  AppendInt64(Out, ControlDecoded);
  AppendInt64(Out, int64_t(Control.size()));
  AppendInt64(Out, DiffDecoded);
  AppendInt64(Out, int64_t(Diff.size()));
  AppendInt64(Out, ExtraDecoded);
  AppendInt64(Out, int64_t(Extra.size()));
  return Out + Control + Diff + Extra;
}

// A whole IMGDIFF file from control records and the decoded diff and extra
// bytes, each section encoded as a block stream.
inline std::string WriteImageDiff(int64_t NewSize, const std::vector<TControlRecord>& Records,
                                  const std::string& DiffBytes, const std::string& ExtraBytes,
                                  bool Coded = true)
{
  std::string Control;
  for (const TControlRecord& R : Records)
  {
    AppendInt64(Control, R.Add);
    AppendInt64(Control, R.Copy);
    AppendInt64(Control, R.Seek);
  }
  return WriteImageDiffSections(NewSize, EncodeBlockStream(Control, Coded), int64_t(Control.size()),
                                EncodeBlockStream(DiffBytes, Coded), int64_t(DiffBytes.size()),
                                EncodeBlockStream(ExtraBytes, Coded), int64_t(ExtraBytes.size()));
}

namespace detail
{

constexpr int64_t Sample = 16;
constexpr int64_t SampleStep = 8;

// One table entry per sample of the base, 2^10 to 2^22 entries.
inline int32_t TableBits(int64_t BaseSize)
{
  int32_t Bits = 10;
  while (Bits < 22 && (int64_t(1) << Bits) < BaseSize / SampleStep)
    ++Bits;
  return Bits;
}

inline uint32_t SampleHash(const uint8_t* P, int32_t Bits)
{
  uint64_t A, B;
  std::memcpy(&A, P, 8);
  std::memcpy(&B, P + 8, 8);
  return uint32_t(((A * 0x9E3779B97F4A7C15ull) ^ (B * 0xC2B2AE3D27D4EB4Full)) >> (64 - Bits));
}

struct TRegion
{
  int64_t Start;
  int64_t End;
  int64_t Delta; // base position - new position
};

} // namespace detail

inline std::string EncodeImageDiff(const std::string& BaseText, const std::string& NewText, bool Coded = true)
{
  using namespace detail;
  const auto* Base = reinterpret_cast<const uint8_t*>(BaseText.data());
  const auto* New = reinterpret_cast<const uint8_t*>(NewText.data());
  const int64_t BaseSize = int64_t(BaseText.size());
  const int64_t NewSize = int64_t(NewText.size());
  auto Agrees = [&](int64_t J, int64_t Delta)
  { return J + Delta >= 0 && J + Delta < BaseSize && New[J] == Base[J + Delta]; };

  const int32_t Bits = TableBits(BaseSize);
  std::vector<uint32_t> Table(size_t(1) << Bits, UINT32_MAX);
  for (int64_t P = 0; P + Sample <= BaseSize && P < UINT32_MAX; P += SampleStep)
    Table[SampleHash(Base + P, Bits)] = uint32_t(P);

  std::vector<TRegion> Regions;
  bool InRegion = false;
  int64_t Delta = 0;
  int64_t J = 0;
  while (J < NewSize)
  {
    if (InRegion)
    {
      if (Agrees(J, Delta))
      {
        ++J;
        continue;
      }
      int64_t Hits = 0;
      const int64_t WindowEnd = std::min(NewSize, J + 64);
      for (int64_t K = J; K < WindowEnd; ++K)
        Hits += Agrees(K, Delta) ? 1 : 0;
      if (Hits * 2 >= WindowEnd - J && Hits > 0)
      {
        ++J;
        continue;
      }
      Regions.back().End = J;
      InRegion = false;
    }
    if (J + Sample <= NewSize)
    {
      const uint32_t P = Table[SampleHash(New + J, Bits)];
      if (P != UINT32_MAX && std::memcmp(New + J, Base + P, Sample) == 0)
      {
        Delta = int64_t(P) - J;
        int64_t Start = J;
        const int64_t Floor = Regions.empty() ? 0 : Regions.back().End;
        while (Start > Floor && Agrees(Start - 1, Delta))
          --Start;
        Regions.push_back({Start, NewSize, Delta});
        InRegion = true;
        J += Sample;
        continue;
      }
    }
    ++J;
  }

  std::vector<TControlRecord> Records;
  std::string DiffBytes;
  std::string ExtraBytes;
  int64_t BasePosition = 0;
  auto Extra = [&](int64_t From, int64_t To) { ExtraBytes.append(NewText, size_t(From), size_t(To - From)); };
  const int64_t FirstStart = Regions.empty() ? NewSize : Regions.front().Start;
  const int64_t FirstBase = Regions.empty() ? 0 : Regions.front().Start + Regions.front().Delta;
  if (FirstStart > 0 || FirstBase != 0 || Regions.empty())
  {
    Extra(0, FirstStart);
    Records.push_back({0, FirstStart, FirstBase});
    BasePosition = FirstBase;
  }
  for (size_t I = 0; I < Regions.size(); ++I)
  {
    const TRegion& R = Regions[I];
    for (int64_t K = R.Start; K < R.End; ++K)
    {
      const int64_t B = K + R.Delta;
      DiffBytes.push_back(char(New[K] - (B >= 0 && B < BaseSize ? Base[B] : 0)));
    }
    const int64_t GapEnd = I + 1 < Regions.size() ? Regions[I + 1].Start : NewSize;
    Extra(R.End, GapEnd);
    const int64_t After = BasePosition + (R.End - R.Start);
    const int64_t Next = I + 1 < Regions.size() ? Regions[I + 1].Start + Regions[I + 1].Delta : After;
    Records.push_back({R.End - R.Start, GapEnd - R.End, Next - After});
    BasePosition = Next;
  }
  return WriteImageDiff(NewSize, Records, DiffBytes, ExtraBytes, Coded);
}

} // namespace corvalin::imgdiff
