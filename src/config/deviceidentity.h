// Who the appliance is and how big it is: serial and authentication key from
// the identity files, the product code and model behind the serial, versions,
// the SupportID shown to users, the start-up identifier, and the sizes other
// subsystems derive from the installed memory. Filled once at start-up and
// read without locks afterwards.
#pragma once

#include "foundation/datetime.h"

#include <cstdint>
#include <string>

namespace corvalin
{

// Where the identity is read from; tests point these into temporary folders.
struct TDeviceIdentityFiles
{
  std::string SerialFile = "/etc/corvalin-serial";
  std::string AuthKeyFile = "/etc/corvalin-authkey";
  std::string ProgramVersionFile; // empty: BaseDirectory() + ".scripts/version"
  std::string FirmwareVersionFile = "/.scripts/version";
  std::string HubModeFile = "/etc/hubmode";
  std::string HubReplacedSerialFile = "/etc/hubreplacedserial";
  std::string LumenwickWarningFile = "/etc/lumenwickwarning";
  std::string SecondEthernetDirectory = "/sys/class/net/eth1";
};

struct TDeviceIdentity
{
  std::string PlaceholderSerial;
  std::string Serial;
  std::string AuthKey;
  std::string SupportID;
  std::string StartupIdentifier;
  std::string ProgramVersion;
  std::string FirmwareVersion;
  // Custom build identifier; this system's builds carry none (empty).
  std::string BuildStamp;
  std::string ProductCode;
  uint8_t ModelIndex = 0;
  std::string ModelName;
  bool HasSecondEthernetPort = false;
};

// The sizes that follow from the installed memory.
struct TMemorySizes
{
  int32_t TotalMiB = 4096;
  int32_t MemoryRebootWatermarkMiB = 0;
  int32_t MemoryCriticalWatermarkMiB = 0;
  int32_t MemoryWarningWatermarkMiB = 0;
  int32_t MemoryEntryBudget = 0;
  int32_t SocketBufferSize = 0;
  int32_t TunQueueLength = 0;
};

// Installed memory of -1 (or below 0) counts as 4096 MiB.
TMemorySizes ComputeMemorySizes(int64_t InstalledMiB);

// The identity before the files are read: default product code, placeholder
// serial, key "-", SupportID "XXXX-XXXX", versions "unknown".
TDeviceIdentity InitialDeviceIdentity();

// The process-wide values. The identity starts as InitialDeviceIdentity() and
// the memory sizes from the machine's memory; both change only during
// start-up (or in a test) before other threads read them.
const TDeviceIdentity& DeviceIdentity();
void SetDeviceIdentity(const TDeviceIdentity& Identity);
const TMemorySizes& MemorySizes();
void SetMemorySizes(const TMemorySizes& Sizes);

// Reads the identity files into the process-wide identity; never fails.
// Now is the local time of the start.
void ReadDeviceIdentity(const TDeviceIdentityFiles& Files = TDeviceIdentityFiles());
void ReadDeviceIdentity(const TDeviceIdentityFiles& Files, TDateTime LocalNow);
// The same into a given identity, for the caller that wants no global.
void ReadDeviceIdentityInto(TDeviceIdentity& Identity, const TDeviceIdentityFiles& Files, TDateTime LocalNow);

bool IsValidSerial(const std::string& Serial);
bool HasValidSerial();
std::string ComputeSupportID(const std::string& Serial, const std::string& AuthKey);
// Against the device's own product code.
bool AreProductCodesCompatible(const std::string& Other);
bool IsCompanionDevice();
// The end of support of a firmware: two years after the build date of a
// ten-character stamp "YYYYMMDD.." (29 February gives 1 March), 1 December
// 2101 for any other stamp and for a date that is none.
TDateTime FirmwareEndOfSupport(const std::string& BuildStamp);

int32_t TwiceMemorySizeMiB();
uint32_t NextPowerOfTwo(uint32_t N);
int32_t PacketRingSize(int32_t MTU);

std::string ReadHubModeFile(const TDeviceIdentityFiles& Files = TDeviceIdentityFiles());
std::string ReadHubReplacedSerialFile(const TDeviceIdentityFiles& Files = TDeviceIdentityFiles());
// Whether the companion-device warning is due at the given UTC time; the file
// then records that time.
bool ReadLumenwickWarningFile(const TDeviceIdentityFiles& Files, TDateTime UTCNow);
bool ReadLumenwickWarningFile();

} // namespace corvalin
