// Sensor detection and reading on fixture trees shaped like
// /sys/class/hwmon: the chip and label choice, the preference order, bad
// values and a folder far larger than any real one.
#include "monitoring/hwmonsensors.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

// Builds a hwmon tree in a temporary folder. A test must write the chips before it makes a sensor,
// because the sensor picks its chip and inputs when it is constructed; the values are read later,
// at each GetTemperature.
class HwmonSensors : public ::testing::Test
{
protected:
  // The path ends in a slash, the form in which these tests pass the root to the sensors and to
  // FindHwmonDevices.
  std::string Root() const { return Folder.File("hwmon") + "/"; }
  // Writes the chip's name file either in the entry itself or, with InDevice, in its device
  // subfolder; drivers use both places.
  void Chip(const std::string& Entry, const std::string& Name, bool InDevice = false)
  {
    Folder.WriteFile("hwmon/" + Entry + (InDevice ? "/device/name" : "/name"), Name + "\n");
  }
  void Value(const std::string& Path, const std::string& Text) { Folder.WriteFile("hwmon/" + Path, Text); }

  TTempFolder Folder;
};

TEST_F(HwmonSensors, NoFoldersNoSensors)
{
  TCPUSensor CPU(Root());
  TSystemSensor System(Root());
  EXPECT_EQ(CPU.SensorType(), cpNone);
  EXPECT_EQ(System.SensorType(), syNone);
  // -1 stands for no temperature, here because no chip was found.
  EXPECT_EQ(CPU.GetTemperature(), -1);
  EXPECT_EQ(System.GetTemperature(), -1);
}

TEST_F(HwmonSensors, CoretempTakesTheHottestLabelledCoreOrPackage)
{
  Chip("hwmon0", "acpitz");
  Chip("hwmon1", "coretemp");
  Value("hwmon1/temp1_input", "52000\n");
  Value("hwmon1/temp1_label", "Package id 0\n");
  Value("hwmon1/temp2_input", "61000\n");
  Value("hwmon1/temp2_label", "Core 0\n");
  Value("hwmon1/temp3_input", "99000\n");
  Value("hwmon1/temp3_label", "PCH\n");   // not a core
  Value("hwmon1/temp4_input", "70000\n"); // no label
  TCPUSensor CPU(Root());
  EXPECT_EQ(CPU.SensorType(), cpIntel);
  // Just temp1 and temp2 are kept. The two dropped inputs are hotter, so keeping either would also
  // spoil the maximum below.
  EXPECT_EQ(CPU.Inputs().size(), 2u);
  EXPECT_EQ(CPU.GetTemperature(), 61000);
  // A core whose value goes bad leaves the others.
  Value("hwmon1/temp2_input", "garbage");
  // The same sensor object reads the changed file: the bad input is skipped and 52000 is the
  // highest one left.
  EXPECT_EQ(CPU.GetTemperature(), 52000);
}

TEST_F(HwmonSensors, ADeviceNameMovesTheLabelScanIntoTheDeviceFolder)
{
  Chip("hwmon3", "via_cputemp", true);
  Value("hwmon3/device/temp1_input", "48000");
  Value("hwmon3/device/temp1_label", "Core 0");
  TCPUSensor CPU(Root());
  EXPECT_EQ(CPU.SensorType(), cpVIA);
  EXPECT_EQ(CPU.GetTemperature(), 48000);
}

TEST_F(HwmonSensors, ThePreferredCPUChipWinsAndUsesTemp1OfItsFirstFolder)
{
  Chip("hwmon0", "coretemp");
  Value("hwmon0/temp1_input", "10000");
  Value("hwmon0/temp1_label", "Core 0");
  Chip("hwmon1", "k10temp");
  Value("hwmon1/temp1_input", "43000");
  Chip("hwmon2", "k10temp");
  Value("hwmon2/temp1_input", "90000");
  // k10temp is preferred to coretemp although coretemp comes first in the tree, and it needs no
  // label. The hotter second k10temp is not consulted, so 43000 is no maximum over chips.
  TCPUSensor CPU(Root());
  EXPECT_EQ(CPU.SensorType(), cpAMDK10);
  EXPECT_EQ(CPU.GetTemperature(), 43000);
  Chip("hwmon4", "iio_hwmon");
  Value("hwmon4/temp1_input", "39000");
  // A new sensor is needed to see the added chip, which then outranks both others.
  TCPUSensor NanoPI(Root());
  EXPECT_EQ(NanoPI.SensorType(), cpNanoPI);
  EXPECT_EQ(NanoPI.GetTemperature(), 39000);
}

TEST_F(HwmonSensors, BoardSensorAveragesTheReadingsInRange)
{
  Chip("hwmon0", "nct6776");
  Value("hwmon0/temp1_input", "40000");
  Value("hwmon0/temp2_input", "45001");
  Value("hwmon0/temp3_input", "0");      // no reading
  Value("hwmon0/temp4_input", "128000"); // no reading
  Value("hwmon0/device/temp5_input", "-1000");
  TSystemSensor System(Root());
  EXPECT_EQ(System.SensorType(), syNCT6776);
  // All five inputs count as found, the one under device included. Readings out of range are left
  // out when the temperature is taken, not at detection.
  EXPECT_EQ(System.Inputs().size(), 5u);
  // (40000 + 45001) / 2 is 42500.5, cut to 42500.
  EXPECT_EQ(System.GetTemperature(), 42500);
  Value("hwmon0/temp1_input", "0");
  Value("hwmon0/temp2_input", "200000");
  // With no reading in range there is nothing to average, and the result is -1 rather than a
  // division by zero.
  EXPECT_EQ(System.GetTemperature(), -1);
}

TEST_F(HwmonSensors, ABoardChipWithoutFirstInputsGivesWayToTheNext)
{
  Chip("hwmon0", "acpitz");
  Value("hwmon0/temp5_input", "30000"); // neither temp0 nor temp1
  Chip("hwmon1", "w83627hf");
  Value("hwmon1/device/temp1_input", "35000");
  TSystemSensor System(Root());
  EXPECT_EQ(System.SensorType(), syW83627HF);
  EXPECT_EQ(System.GetTemperature(), 35000);
}

TEST_F(HwmonSensors, AThousandEntriesAreReadWithinBounds)
{
  Chip("hwmon0", "coretemp");
  // 1,000 entries in the chip's folder, and many other chips.
  for (int N = 1; N <= 500; ++N)
  {
    // Values run from 20001 to 20500. Which inputs are kept under the MaxInputs limit may depend
    // on the folder's order, so the test asks just for more than 20000.
    Value("hwmon0/temp" + std::to_string(N) + "_input", std::to_string(20000 + N));
    Value("hwmon0/temp" + std::to_string(N) + "_label", "Core " + std::to_string(N));
  }
  for (int N = 1; N <= 200; ++N)
    Chip("hwmon" + std::to_string(N), "dummy" + std::to_string(N));
  TCPUSensor CPU(Root());
  EXPECT_EQ(CPU.SensorType(), cpIntel);
  EXPECT_EQ(static_cast<int32_t>(CPU.Inputs().size()), MaxInputs);
  EXPECT_GT(CPU.GetTemperature(), 20000);
}

TEST_F(HwmonSensors, HugeAndEmptyNameFilesMatchNothing)
{
  // A megabyte on one line that starts with the same letter as the name searched for.
  Value("hwmon0/name", std::string(1 << 20, 'k'));
  Value("hwmon1/name", "");
  Value("hwmon2", "a file, not a folder");
  EXPECT_TRUE(FindHwmonDevices(Root(), "k10temp").empty());
  // Text that is no number reads as -1, like a missing value.
  EXPECT_EQ(ReadSensorFile(Folder.File("hwmon/hwmon0/name")), -1);
}

} // namespace
} // namespace corvalin
