// The traffic counter of an Ethernet port over a fake /sys/class/net.
#include "appliance/hubwaninterface.h"
#include "appliance/rawinterfacetrafficcounter.h"
#include "config/propertyvalues.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

// Stands in for /sys/class/net: each interface is a folder with a statistics folder below it, and
// each counter is a small text file in it. The folder is removed with the object, so it must
// outlive the counter that reads from it.
struct TFakeStatistics
{
  TTempFolder Folder;
  void Write(const std::string& Interface, const std::string& File, const std::string& Text) const
  {
    Folder.WriteFile(Interface + "/statistics/" + File, Text);
  }
  // Writes each value with a line break behind it, as the kernel does, so the reader has to cope
  // with the trailing newline.
  void WriteAll(const std::string& Interface, int64_t RxPackets, int64_t TxPackets, int64_t RxBytes,
                int64_t TxBytes, int64_t TxDropped, int64_t TxErrors) const
  {
    Write(Interface, "rx_packets", std::to_string(RxPackets) + "\n");
    Write(Interface, "tx_packets", std::to_string(TxPackets) + "\n");
    Write(Interface, "rx_bytes", std::to_string(RxBytes) + "\n");
    Write(Interface, "tx_bytes", std::to_string(TxBytes) + "\n");
    Write(Interface, "tx_dropped", std::to_string(TxDropped) + "\n");
    Write(Interface, "tx_errors", std::to_string(TxErrors) + "\n");
  }
};

// The defaulted comparison lets one EXPECT_EQ check five counters. The member order must match the
// order in which Read() fills them.
struct TValues
{
  int64_t InPackets, OutPackets, InBytes, OutBytes, Dropped;
  bool operator==(const TValues&) const = default;
};

TValues Read(const TCustomTrafficCounter& Counter)
{
  return {Counter.GetIncomingPackets(), Counter.GetOutgoingPackets(), Counter.GetIncomingBytes(),
          Counter.GetOutgoingBytes(), Counter.GetOutgoingDroppedPackets()};
}

TEST(RawInterfaceTrafficCounter, ShowsTheKernelsCountersSinceTheLastReset)
{
  TFakeStatistics Sys;
  Sys.WriteAll("eth0", 10, 20, 1000, 2000, 2, 1);
  TRawInterfaceTrafficCounter Counter(Sys.Folder.Path().string());
  EXPECT_EQ(Read(Counter), (TValues{0, 0, 0, 0, 0})); // not bound yet
  Counter.SetInterface("eth0", "LAN Interface");
  EXPECT_EQ(Read(Counter), (TValues{10, 20, 1000, 2000, 3})); // dropped = tx_dropped + tx_errors

  // The reset takes the present values as bases: 10, 20, 1000, 2000 and 2 + 1 = 3. With 15, 21,
  // 1500, 2100 and 3 + 1 = 4 in the files, the differences are 5, 1, 500, 100 and 1.
  Counter.ResetCounters();
  EXPECT_EQ(Read(Counter), (TValues{0, 0, 0, 0, 0}));
  Sys.WriteAll("eth0", 15, 21, 1500, 2100, 3, 1);
  EXPECT_EQ(Read(Counter), (TValues{5, 1, 500, 100, 1}));

  // The interface was made again: its counters started below the bases.
  Sys.WriteAll("eth0", 4, 30, 400, 2200, 0, 0);
  // Each counter is held at 0 by itself: 4 packets against a base of 10 show 0 instead of -6,
  // while 30 - 20 = 10 and 2200 - 2000 = 200 still count.
  EXPECT_EQ(Read(Counter), (TValues{0, 10, 0, 200, 0}));
  // A reset then starts from the new values.
  Counter.ResetCounters();
  // The bases are now 4, 30, 400, 2200 and 0, so 6 packets and 600 bytes show as 2 and 200.
  Sys.WriteAll("eth0", 6, 30, 600, 2200, 0, 0);
  EXPECT_EQ(Read(Counter), (TValues{2, 0, 200, 0, 0}));

  // The reset is the write-only property: there is nothing to read.
  Sys.WriteAll("eth0", 50, 60, 5000, 6000, 0, 0);
  EXPECT_TRUE(SetPropertyValueText(&Counter, "ResetCounters", "true"));
  EXPECT_EQ(Read(Counter), (TValues{0, 0, 0, 0, 0}));
  EXPECT_EQ(GetPropertyValue(&Counter, "ResetCounters", false), TPropertyValue());
}

TEST(RawInterfaceTrafficCounter, FilesThatHoldNoNumberReadZero)
{
  const struct
  {
    std::string Text;
    int64_t Expected;
  } Cases[] = {
      {"12345\n", 12345},
      {"  77 \t\n", 77},
      {"", 0},
      {"abc\n", 0},
      {"12abc\n", 0},
      {"-5\n", 0},
      {"99999999999999999999999\n", 0}, // beyond 64 bits
      {std::string("7\0"
                   "8",
                   3),
       0},
      {std::string(100, '1'), 0}, // longer than any counter
  };
  // A new folder and a new counter for each row, so that no base or earlier value can carry over.
  for (const auto& Case : Cases)
  {
    TFakeStatistics Sys;
    Sys.WriteAll("eth1", 0, 0, 0, 0, 0, 0);
    Sys.Write("eth1", "rx_bytes", Case.Text);
    TRawInterfaceTrafficCounter Counter(Sys.Folder.Path().string());
    Counter.SetInterface("eth1", "WAN/VPN Interface");
    EXPECT_EQ(Counter.GetIncomingBytes(), Case.Expected) << Case.Text;
  }

  // A number behind 100 bytes of blanks is not read, and not cut either.
  TFakeStatistics Sys;
  // The 99 blanks put the first digit at byte 100. A reader that cut the text there would report
  // 1, so the 0 shows that an overlong text is refused as a whole.
  Sys.Write("eth1", "rx_bytes", std::string(99, ' ') + "12345");
  TRawInterfaceTrafficCounter Counter(Sys.Folder.Path().string());
  Counter.SetInterface("eth1", "WAN/VPN Interface");
  EXPECT_EQ(Counter.GetIncomingBytes(), 0);
  // A missing file reads 0.
  EXPECT_EQ(Counter.GetOutgoingBytes(), 0);
}

TEST(RawInterfaceTrafficCounter, NamesThatAreNoPlainInterfaceNameReadNothing)
{
  TFakeStatistics Sys;
  Sys.WriteAll("eth0", 1, 1, 1, 1, 1, 1);
  Sys.Folder.WriteFile("secret/statistics/rx_bytes", "42\n");
  // The counter's root is the eth0 folder itself, so "../secret" would lead to an existing file
  // that holds 42. The last name has 22 characters, more than the 15 that Linux allows for an
  // interface.
  for (const char* Name : {"../secret", "..", "", "eth0/../../secret", "averyveryverylongname0"})
  {
    TRawInterfaceTrafficCounter Counter(Sys.Folder.Path().string() + "/eth0");
    Counter.SetInterface(Name, "x");
    EXPECT_EQ(Counter.GetInterfaceName(), "") << Name;
    EXPECT_EQ(Counter.GetIncomingBytes(), 0) << Name;
  }
}

TEST(RawInterfaceTrafficCounter, ThePortsShowTheirCounterBoundToTheirInterface)
{
  TRouterWANInterface WAN;
  TRawInterfaceTrafficCounter& Counter = *WAN.GetTrafficCounter();
  EXPECT_EQ(Counter.GetInterfaceName(), "eth1");
  // rfind with position 0 can match only at the very beginning, so this is a prefix test; the rest
  // of the description is left open.
  EXPECT_EQ(
      Counter.GetDescription().rfind("Below you can find transmission counters for WAN/VPN Interface. ", 0),
      0u)
      << Counter.GetDescription();
  EXPECT_FALSE(Counter.GetStoredInFile());
  EXPECT_EQ(Counter.GetOwner(), &WAN);
}

} // namespace
} // namespace corvalin
