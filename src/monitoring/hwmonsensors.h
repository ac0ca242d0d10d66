// The CPU and board temperatures from the kernel's hardware-monitoring
// folders (/sys/class/hwmon/hwmon*). Each sensor is chosen once, at creation,
// by the driver name of the folders (their "device/name" file, else "name"):
// the first known type in the order of preference that is present wins, and
// its input files are remembered, so a reading later opens only those.
//
// What the folders hold is read within bounds: at most MaxHwmonFolders
// folders, MaxFolderEntries entries of one folder and MaxInputs inputs are
// looked at, and every file gives at most a few hundred bytes. A missing file
// or a text that is not a number reads as -1; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

inline constexpr const char* DefaultHwmonRoot = "/sys/class/hwmon/";

enum TCPUSensorType : uint8_t
{
  cpNone,
  cpIntel,  // "coretemp": the inputs labelled "Core..." or "Package id 0"
  cpAMDK10, // "k10temp": temp1_input of the first folder
  cpVIA,    // "via_cputemp": as cpIntel
  cpNanoPI, // "iio_hwmon": temp1_input of the first folder
};

enum TSystemSensorType : uint8_t
{
  syNone,
  syF71862FG,
  syf71889FG,
  syW83627HF,
  syW83697HF,
  syW83627DHG,
  syW83667HG,
  syNCT6776,
  syNCT6798,
  syACPItz,
};

inline constexpr int32_t MaxHwmonFolders = 256;
inline constexpr int32_t MaxFolderEntries = 4096;
inline constexpr int32_t MaxInputs = 64;

// The folders Root + "hwmon*" + "/" whose driver name is Name, in name order.
std::vector<std::string> FindHwmonDevices(const std::string& Root, const std::string& Name);

// A whole-number file of a sensor folder, trimmed; -1 when missing or not a
// number.
int32_t ReadSensorFile(const std::string& Path);

class TCPUSensor
{
public:
  explicit TCPUSensor(const std::string& Root = DefaultHwmonRoot);

  // Millidegrees Celsius: the hottest input; -1 without a sensor or reading.
  int32_t GetTemperature() const;

  TCPUSensorType SensorType() const { return FType; }
  const std::vector<std::string>& Inputs() const { return FInputs; }
  // Set when the sensor has more or fewer inputs than one.
  bool MultipleInputs() const { return FInputs.size() != 1; }

private:
  std::vector<std::string> FFolders;
  std::vector<std::string> FInputs;
  TCPUSensorType FType = cpNone;
};

class TSystemSensor
{
public:
  explicit TSystemSensor(const std::string& Root = DefaultHwmonRoot);

  // Millidegrees Celsius: the whole-millidegree average of the inputs that
  // read above 0 and below 128000; -1 when none does or there is no sensor.
  int32_t GetTemperature() const;

  TSystemSensorType SensorType() const { return FType; }
  const std::vector<std::string>& Inputs() const { return FInputs; }

private:
  std::vector<std::string> FFolders;
  std::vector<std::string> FInputs;
  TSystemSensorType FType = syNone;
};

} // namespace corvalin
