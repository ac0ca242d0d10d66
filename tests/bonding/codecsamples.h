// Inputs and helpers of the payload codec tests: reproducible noise,
// packet-like text, compress and expand through a fresh codec.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin::testing
{

using TBytes = std::vector<uint8_t>;

inline TBytes RandomBytes(size_t Count, uint32_t Seed)
{
  TBytes Out(Count);
  for (auto& B : Out)
  {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 17;
    Seed ^= Seed << 5;
    B = uint8_t(Seed >> 3);
  }
  return Out;
}

inline TBytes SampleText(size_t Count)
{
  static const std::string Words = "the tunnel carries every flow over all its channels and back; ";
  std::string S;
  for (size_t I = 0; S.size() < Count; ++I)
    S += Words.substr(I % 7, Words.size() - I % 7) + std::to_string(I % 13);
  return TBytes(S.begin(), S.begin() + long(Count));
}

// Compresses with a fresh match table, as a new process would; empty when
// the codec refuses.
template <typename TCodec>
TBytes CompressFresh(const TBytes& In, int32_t Capacity = 65536)
{
  auto Codec = std::make_unique<TCodec>();
  TBytes Out(size_t(Capacity) + 16);
  int32_t Length = -1;
  if (!Codec->Compress(In.data(), Out.data(), int32_t(In.size()), Capacity, Length))
  {
    EXPECT_EQ(Length, 0);
    return {};
  }
  Out.resize(size_t(Length));
  return Out;
}

template <typename TCodec>
bool ExpandInto(const TBytes& Stream, int32_t Expected, TBytes& Out)
{
  TCodec Codec;
  Out.assign(size_t(Expected > 0 ? Expected : 0), 0);
  return Codec.Decompress(Stream.data(), Out.data(), int32_t(Stream.size()), Expected);
}

// Inputs shorter than two match words, each in a heap block of its exact
// size so that the sanitizer build catches a read past it: none shrinks.
template <typename TCodec>
void ExpectShortInputsRefused()
{
  TCodec Codec;
  for (int32_t Size = 1; Size <= 7; ++Size)
  {
    auto In = std::make_unique<uint8_t[]>(size_t(Size));
    for (int32_t I = 0; I < Size; ++I)
      In[I] = 'a';
    uint8_t Out[64];
    int32_t Length = -1;
    EXPECT_FALSE(Codec.Compress(In.get(), Out, Size, sizeof Out, Length)) << Size;
    EXPECT_EQ(Length, 0);
  }
}

} // namespace corvalin::testing
