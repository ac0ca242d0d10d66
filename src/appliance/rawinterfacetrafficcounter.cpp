/*
 * Reads the interface's one-number statistics files and gives their values relative to a stored
 * base for each counter. ReadStatistic turns a file into a number, ReadRawValue picks or adds the
 * files for a counter, and ReadValue subtracts the base that ResetCounters last stored. Input that
 * cannot be read or parsed becomes 0 in ReadStatistic, so its callers handle no errors. Nothing is
 * cached; a read opens the file again.
 */
#include "appliance/rawinterfacetrafficcounter.h"

#include "foundation/uniquedescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace corvalin
{

namespace
{

// A statistics file holds one decimal number; anything longer is no number.
constexpr size_t MaxStatisticBytes = 100;

// The name becomes one component of a path, so a slash or a dot name would lead to another folder.
// Linux interface names have at most 15 characters.
bool IsPlainInterfaceName(const std::string& Name)
{
  if (Name.empty() || Name.size() > 15 || Name == "." || Name == "..")
    return false;
  for (const unsigned char C : Name)
    if (C == '/' || C <= ' ' || C >= 0x7F)
      return false;
  return true;
}

} // namespace

const TPropertyTable& TRawInterfaceTrafficCounter::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TRawInterfaceTrafficCounter, TCustomTrafficCounter>("TRawInterfaceTrafficCounter")
          .Build();
  return Table;
}

TRawInterfaceTrafficCounter::TRawInterfaceTrafficCounter(std::string SysClassNet)
    : FSysClassNet(std::move(SysClassNet))
{
}

void TRawInterfaceTrafficCounter::SetInterface(const std::string& InterfaceName, const std::string& Name)
{
  FInterfaceName = IsPlainInterfaceName(InterfaceName) ? InterfaceName : std::string();
  BindDescription(Name);
}

int64_t TRawInterfaceTrafficCounter::ReadStatistic(const char* FileName) const
{
  const std::string Path = FSysClassNet + "/" + FInterfaceName + "/statistics/" + FileName;
  TUniqueDescriptor File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!File.Valid())
    return 0;
  // One byte more than a number may take: a longer text is refused, not cut.
  char Text[MaxStatisticBytes + 1];
  ssize_t Got;
  do
    Got = ::read(File.Get(), Text, sizeof Text);
  while (Got < 0 && errno == EINTR);
  if (Got <= 0 || size_t(Got) > MaxStatisticBytes)
    return 0;
  const char* Begin = Text;
  const char* End = Text + Got;
  // The number must fill the whole range for from_chars to be accepted, so the kernel's closing
  // newline has to go: "123\n" gives 123, while "12 3" stops at the blank and gives 0.
  while (Begin < End && static_cast<unsigned char>(*Begin) <= ' ')
    ++Begin;
  while (End > Begin && static_cast<unsigned char>(End[-1]) <= ' ')
    --End;
  int64_t Value = 0;
  const auto [Stop, Error] = std::from_chars(Begin, End, Value);
  if (Error != std::errc() || Stop != End || Begin == End || Value < 0)
    return 0;
  return Value;
}

int64_t TRawInterfaceTrafficCounter::ReadRawValue(TTrafficCounterValue Which) const
{
  if (FInterfaceName.empty())
    return 0;
  switch (Which)
  {
  case tvIncomingPackets:
    return ReadStatistic("rx_packets");
  case tvOutgoingPackets:
    return ReadStatistic("tx_packets");
  case tvOutgoingDroppedPackets:
  {
    // Both are packets the port failed to send.
    const int64_t Dropped = ReadStatistic("tx_dropped");
    const int64_t Errors = ReadStatistic("tx_errors");
    // Neither value is negative, so the subtraction cannot overflow, whereas adding first could.
    return Dropped > INT64_MAX - Errors ? INT64_MAX : Dropped + Errors;
  }
  case tvIncomingBytes:
    return ReadStatistic("rx_bytes");
  case tvOutgoingBytes:
    return ReadStatistic("tx_bytes");
  case tvValueCount:
    break;
  }
  return 0;
}

int64_t TRawInterfaceTrafficCounter::ReadValue(TTrafficCounterValue Which) const
{
  // Which also indexes FBases, which has tvValueCount entries.
  if (Which < 0 || Which >= tvValueCount)
    return 0;
  const int64_t Raw = ReadRawValue(Which);
  const int64_t Base = FBases[Which].load(std::memory_order_relaxed);
  // With a base of 1000, a raw 1500 reads 500 and a raw 200 reads 0.
  return Raw > Base ? Raw - Base : 0;
}

void TRawInterfaceTrafficCounter::ResetCounters()
{
  for (int Which = 0; Which < tvValueCount; ++Which)
    FBases[Which].store(ReadRawValue(static_cast<TTrafficCounterValue>(Which)), std::memory_order_relaxed);
}

} // namespace corvalin
