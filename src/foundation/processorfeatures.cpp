/*
 * Reads the processor's feature words, corrects them and publishes them for the rest of the
 * program. DetectProcessorFeatures works on local copies and stores them only after the
 * corrections, so the query functions need no checks of their own. Until it has run, the words are
 * 0 and the features read as absent.
 */
#include "foundation/processorfeatures.h"

#include "foundation/crc32c.h"

#include <atomic>
#include <cpuid.h>

namespace corvalin
{

namespace
{

constexpr uint32_t Leaf1ECXSSE42 = 1u << 20;
constexpr uint32_t Leaf1ECXOSXSAVE = 1u << 27;
constexpr uint32_t Leaf1ECXAVX = 1u << 28;
constexpr uint32_t Leaf1ECXFMA = 1u << 12;
constexpr uint32_t Leaf1ECXF16C = 1u << 29;
constexpr uint32_t Leaf7EBXAVX2 = 1u << 5;
constexpr uint32_t Leaf7EBXAVX512 = 0xDC230000u; // F, DQ, IFMA, PF, ER, CD, BW, VL
constexpr uint32_t Leaf7ECXAVX512 = (1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14);
constexpr uint32_t Leaf7EDXAVX512 = (1u << 2) | (1u << 3) | (1u << 8) | (1u << 23);
// Bits 1 and 2 of XCR0: the OS saves the XMM and the YMM registers.
constexpr uint32_t XCR0XMMYMM = 6;
constexpr uint32_t CRC32CProbeAnswer = 0xDD45AAB8;

// Written once by DetectProcessorFeatures (before main) and read anywhere.
std::atomic<uint32_t> Leaf1EDX{0}, Leaf1ECX{0}, Leaf7EBX{0}, Leaf7ECX{0}, Leaf7EDX{0};

// Call only when CPUID reports OSXSAVE; without it xgetbv is an illegal instruction.
uint64_t ReadXCR0()
{
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

} // namespace

void DetectProcessorFeatures()
{
  unsigned a = 0, b = 0, c = 0, d = 0;
  uint32_t edx1 = 0, ecx1 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
  if (__get_cpuid(1, &a, &b, &c, &d))
  {
    edx1 = d;
    ecx1 = c;
  }
  // Leaf 7 is asked for only when the processor has it; otherwise its three words stay 0.
  if (__get_cpuid_max(0, nullptr) >= 7)
  {
    __cpuid_count(7, 0, a, b, c, d);
    ebx7 = b;
    ecx7 = c;
    edx7 = d;
  }
  // The && keeps xgetbv from running without OSXSAVE. Both state bits must be set: an XCR0 of 3
  // leaves 2 after the mask, not 6, and the AVX family is dropped.
  bool osSavesYMM = (ecx1 & Leaf1ECXOSXSAVE) && (ReadXCR0() & XCR0XMMYMM) == XCR0XMMYMM;
  if (!osSavesYMM)
  {
    ecx1 &= ~(Leaf1ECXAVX | Leaf1ECXFMA | Leaf1ECXF16C);
    ebx7 &= ~(Leaf7EBXAVX2 | Leaf7EBXAVX512);
    ecx7 &= ~Leaf7ECXAVX512;
    edx7 &= ~Leaf7EDXAVX512;
  }
  // The probe runs only when the SSE4.2 bit is set, as it executes the instruction that bit
  // announces.
  if ((ecx1 & Leaf1ECXSSE42) && CRC32CHardwareProbe() != CRC32CProbeAnswer)
    ecx1 &= ~Leaf1ECXSSE42;

  Leaf1EDX.store(edx1, std::memory_order_relaxed);
  Leaf1ECX.store(ecx1, std::memory_order_relaxed);
  Leaf7EBX.store(ebx7, std::memory_order_relaxed);
  Leaf7ECX.store(ecx7, std::memory_order_relaxed);
  Leaf7EDX.store(edx7, std::memory_order_relaxed);
  // Tests the corrected word, so a failed probe does not install the hardware routine.
  if (ecx1 & Leaf1ECXSSE42)
    CRC32CHook.store(&CRC32CHardware, std::memory_order_relaxed);
}

TProcessorFeatureSet ProcessorFeatures()
{
  return {Leaf1EDX.load(std::memory_order_relaxed), Leaf1ECX.load(std::memory_order_relaxed),
          Leaf7EBX.load(std::memory_order_relaxed), Leaf7ECX.load(std::memory_order_relaxed),
          Leaf7EDX.load(std::memory_order_relaxed)};
}

bool ProcessorHasAVX()
{
  return (Leaf1ECX.load(std::memory_order_relaxed) & Leaf1ECXAVX) != 0;
}

bool ProcessorHasSSE42()
{
  return (Leaf1ECX.load(std::memory_order_relaxed) & Leaf1ECXSSE42) != 0;
}

} // namespace corvalin
