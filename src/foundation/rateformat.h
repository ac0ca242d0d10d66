// The rate and size texts every user interface shows (download tests, traffic
// statistics pages, the command line), so that all of them use the same units
// and the same thresholds. A unit is chosen only above its threshold, so
// exactly 1000000 bit/s reads "1000.00 KBit/s"; negative values fall through
// to the smallest unit.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

// "0.00 KBit/s", "1.50 MBit/s", "2.50 GBit/s" (decimal units).
std::string FormatBitRate(int64_t BitsPerSecond);
// "0.50 KB", "1.00 MB", "1024.00 MB", "3.00 TB" (binary units).
std::string FormatByteCount(int64_t Bytes);

} // namespace corvalin
