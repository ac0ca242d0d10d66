// Escaping throughput of the table-driven replacer against the obvious
// switch-and-append loop on std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/escaping.h"

namespace
{

// Configuration-like text: mostly plain, one markup character in about 25.
std::string SampleText(size_t Size)
{
  static const std::string Pattern =
      "<ITEM NAME=\"Tunnel 1\">Peer &amp; backup link 10.0.0.1/24 'primary'</ITEM>\n";
  std::string Text;
  // Whole patterns are added until the size is reached, then the excess is cut off, so the text
  // may end inside a tag or an entity. The exact length matters because Throughput counts
  // State.range(0) bytes.
  while (Text.size() < Size)
    Text += Pattern;
  Text.resize(Size);
  return Text;
}

// Four characters are replaced and the apostrophe passes through. An ampersand that already starts
// an entity is escaped again. Nothing is reserved, so the growth of the result is part of the
// cost.
std::string NaiveEscapeXML(std::string_view Text)
{
  std::string Result;
  for (const char Ch : Text)
  {
    switch (Ch)
    {
    case '&':
      Result += "&amp;";
      break;
    case '<':
      Result += "&lt;";
      break;
    case '>':
      Result += "&gt;";
      break;
    case '"':
      Result += "&quot;";
      break;
    default:
      Result += Ch;
    }
  }
  return Result;
}

std::string NaiveBytesToHex(const unsigned char* Bytes, size_t Length)
{
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Result;
  for (size_t I = 0; I < Length; ++I)
  {
    // High half first: 0xAF gives A, then F. The bytes must be unsigned, since a negative char
    // would shift to a negative index.
    Result += Digits[Bytes[I] >> 4];
    Result += Digits[Bytes[I] & 15];
  }
  return Result;
}

// Runs Work over a sample of State.range(0) bytes and reports the throughput.
template <typename TWork>
void Throughput(benchmark::State& State, const std::string& Input, TWork&& Work)
{
  // The input is made once by the caller; the result string is allocated and freed inside the
  // timed loop.
  for (auto _ : State)
    benchmark::DoNotOptimize(Work(Input));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

std::string Sample(const benchmark::State& State)
{
  return SampleText(static_cast<size_t>(State.range(0)));
}

void BM_EscapeXML(benchmark::State& State)
{
  Throughput(State, Sample(State), [](const std::string& T) { return corvalin::EscapeXML(T); });
}

void BM_NaiveEscapeXML(benchmark::State& State)
{
  Throughput(State, Sample(State), [](const std::string& T) { return NaiveEscapeXML(T); });
}

void BM_EscapeJavaScript(benchmark::State& State)
{
  Throughput(State, Sample(State), [](const std::string& T) { return corvalin::EscapeJavaScript(T); });
}

void BM_UnescapeHTML(benchmark::State& State)
{
  // The input is escaped before timing starts and is longer than the sample, while the throughput
  // still counts the sample's size before escaping.
  Throughput(State, corvalin::EscapeXML(Sample(State)),
             [](const std::string& T) { return corvalin::UnescapeHTML(T); });
}

void BM_BytesToHex(benchmark::State& State)
{
  Throughput(State, Sample(State),
             [](const std::string& T)
             { return corvalin::BytesToHex(T.data(), static_cast<int64_t>(T.size())); });
}

void BM_NaiveBytesToHex(benchmark::State& State)
{
  // The cast gives the digit lookup unsigned bytes without copying the text.
  Throughput(State, Sample(State),
             [](const std::string& T)
             { return NaiveBytesToHex(reinterpret_cast<const unsigned char*>(T.data()), T.size()); });
}

} // namespace

// Throughput reads the size from the first argument, so each registration needs one. At 64 bytes
// the fixed cost of a call weighs most; at 1 MiB the cost per byte does.
BENCHMARK(BM_EscapeXML)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_NaiveEscapeXML)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EscapeJavaScript)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_UnescapeHTML)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BytesToHex)->Arg(64)->Arg(4096);
BENCHMARK(BM_NaiveBytesToHex)->Arg(64)->Arg(4096);
