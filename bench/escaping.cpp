// Escaping throughput of the table-driven replacer against the obvious
// switch-and-append loop on std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/escaping.h"

namespace {

// Configuration-like text: mostly plain, one markup character in about 25.
std::string SampleText(size_t Size)
{
  static const std::string Pattern =
      "<ITEM NAME=\"Tunnel 1\">Peer &amp; backup link 10.0.0.1/24 'primary'</ITEM>\n";
  std::string Text;
  while (Text.size() < Size)
    Text += Pattern;
  Text.resize(Size);
  return Text;
}

std::string NaiveEscapeXML(std::string_view Text)
{
  std::string Result;
  for (const char Ch : Text)
  {
    switch (Ch)
    {
    case '&': Result += "&amp;"; break;
    case '<': Result += "&lt;"; break;
    case '>': Result += "&gt;"; break;
    case '"': Result += "&quot;"; break;
    default: Result += Ch;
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
    Result += Digits[Bytes[I] >> 4];
    Result += Digits[Bytes[I] & 15];
  }
  return Result;
}

void BM_EscapeXML(benchmark::State& State)
{
  const std::string Text = SampleText(static_cast<size_t>(State.range(0)));
  for (auto _ : State)
    benchmark::DoNotOptimize(corvalin::EscapeXML(Text));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_NaiveEscapeXML(benchmark::State& State)
{
  const std::string Text = SampleText(static_cast<size_t>(State.range(0)));
  for (auto _ : State)
    benchmark::DoNotOptimize(NaiveEscapeXML(Text));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_EscapeJavaScript(benchmark::State& State)
{
  const std::string Text = SampleText(static_cast<size_t>(State.range(0)));
  for (auto _ : State)
    benchmark::DoNotOptimize(corvalin::EscapeJavaScript(Text));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_UnescapeHTML(benchmark::State& State)
{
  const std::string Text = corvalin::EscapeXML(SampleText(static_cast<size_t>(State.range(0))));
  for (auto _ : State)
    benchmark::DoNotOptimize(corvalin::UnescapeHTML(Text));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_BytesToHex(benchmark::State& State)
{
  const std::string Bytes = SampleText(static_cast<size_t>(State.range(0)));
  for (auto _ : State)
    benchmark::DoNotOptimize(corvalin::BytesToHex(Bytes.data(), static_cast<int64_t>(Bytes.size())));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_NaiveBytesToHex(benchmark::State& State)
{
  const std::string Bytes = SampleText(static_cast<size_t>(State.range(0)));
  for (auto _ : State)
    benchmark::DoNotOptimize(
        NaiveBytesToHex(reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size()));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

} // namespace

BENCHMARK(BM_EscapeXML)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_NaiveEscapeXML)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EscapeJavaScript)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_UnescapeHTML)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BytesToHex)->Arg(64)->Arg(4096);
BENCHMARK(BM_NaiveBytesToHex)->Arg(64)->Arg(4096);
