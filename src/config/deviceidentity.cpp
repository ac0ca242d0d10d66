/*
 * Builds the device's identity and its memory-derived sizes and keeps both in function-local
 * statics, made on first use. Reading the files settles the serial and key first, because the
 * SupportID, the start-up identifier and, last, the product code and model derive from them. The
 * other functions answer from the stored values, do date and size arithmetic, or read small state
 * files. No lock guards later changes, so these must come before other threads read the values.
 */
#include "config/deviceidentity.h"

#include "config/productcodes.h"
#include "foundation/base32.h"
#include "foundation/datetimetext.h"
#include "foundation/hmacsha1.h"
#include "foundation/programpaths.h"
#include "foundation/systeminfo.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fcntl.h>
#include <fstream>

namespace corvalin
{

namespace
{

const char SupportIDSalt[] = "HolzTellerSchimmeln";

// False when the file cannot be opened; Line is empty for an empty file.
bool ReadFirstLine(const std::string& Name, std::string& Line)
{
  std::ifstream In(Name, std::ios::binary);
  Line.clear();
  if (!In)
    return false;
  std::getline(In, Line);
  // Lines are split at the newline alone, so a CR LF ending would leave a CR that spoils the
  // serial's length check.
  if (!Line.empty() && Line.back() == '\r')
    Line.pop_back();
  return true;
}

std::string VersionFrom(const std::string& Name)
{
  std::string Line;
  if (ReadFirstLine(Name, Line) && !Line.empty())
    return Line;
  return "unknown";
}

std::string TrimmedFileContent(const std::string& Name)
{
  std::ifstream In(Name, std::ios::binary);
  if (!In)
    return {};
  std::string Text{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  const auto IsBlank = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
  while (!Text.empty() && IsBlank(Text.back()))
    Text.pop_back();
  size_t First = 0;
  while (First < Text.size() && IsBlank(Text[First]))
    ++First;
  return Text.substr(First);
}

// Rounds to the nearest MiB but never goes below Minimum: 4096 MiB at 0.05 is 204.8, so 205; 512
// MiB gives 26, so the minimum of 30 applies.
int32_t Watermark(int32_t Minimum, int32_t TotalMiB, double Fraction)
{
  return std::max<int32_t>(Minimum, static_cast<int32_t>(std::lround(TotalMiB * Fraction)));
}

TDeviceIdentity& MutableIdentity()
{
  static TDeviceIdentity Identity = InitialDeviceIdentity();
  return Identity;
}

TMemorySizes& MutableMemorySizes()
{
  static TMemorySizes Sizes = []
  {
    int64_t MiB = -1;
    try
    {
      MiB = GetTotalRAMMiB();
    }
    catch (...)
    {
    }
    // A failed or zero reading is passed on as -1, because ComputeMemorySizes falls back to 4096
    // MiB only for negative values and would take 0 literally.
    return ComputeMemorySizes(MiB <= 0 ? -1 : MiB);
  }();
  return Sizes;
}

} // namespace

TMemorySizes ComputeMemorySizes(int64_t InstalledMiB)
{
  TMemorySizes S;
  S.TotalMiB = InstalledMiB < 0 ? 4096 : static_cast<int32_t>(InstalledMiB);
  S.MemoryRebootWatermarkMiB = Watermark(30, S.TotalMiB, 0.05);
  S.MemoryCriticalWatermarkMiB = Watermark(35, S.TotalMiB, 0.06);
  S.MemoryWarningWatermarkMiB = Watermark(40, S.TotalMiB, 0.07);
  S.MemoryEntryBudget = S.TotalMiB * 256;
  // 2000 * 256 is 512000, which rounds up to 524288, exactly the cap.
  S.SocketBufferSize = static_cast<int32_t>(std::min<uint32_t>(NextPowerOfTwo(2000 * 256), 524288));
  S.TunQueueLength = std::clamp(20000, 1000, 10000);
  return S;
}

TDeviceIdentity InitialDeviceIdentity()
{
  TDeviceIdentity Identity;
  Identity.ProductCode = DefaultProductCode;
  Identity.ModelIndex = ModelIndexFromProductCode(Identity.ProductCode);
  Identity.ModelName = ModelNameOfIndex(Identity.ModelIndex);
  // A serial from the file must have the same length as this text, and the X letters make
  // IsValidSerial reject it.
  Identity.PlaceholderSerial = std::string(DefaultProductCode) + "-XX-XXXXX";
  Identity.Serial = Identity.PlaceholderSerial;
  Identity.AuthKey = "-";
  Identity.SupportID = "XXXX-XXXX";
  Identity.ProgramVersion = "unknown";
  Identity.FirmwareVersion = "unknown";
  Identity.HasSecondEthernetPort = FileExists(TDeviceIdentityFiles().SecondEthernetDirectory);
  return Identity;
}

const TDeviceIdentity& DeviceIdentity()
{
  return MutableIdentity();
}

void SetDeviceIdentity(const TDeviceIdentity& Identity)
{
  MutableIdentity() = Identity;
}

const TMemorySizes& MemorySizes()
{
  return MutableMemorySizes();
}

void SetMemorySizes(const TMemorySizes& Sizes)
{
  MutableMemorySizes() = Sizes;
}

void ReadDeviceIdentityInto(TDeviceIdentity& Identity, const TDeviceIdentityFiles& Files, TDateTime LocalNow)
{
  try
  {
    // Starting again from the placeholder keeps a second reading from leaving an old serial or key
    // behind when the files are gone.
    Identity.Serial = Identity.PlaceholderSerial;
    Identity.AuthKey = "-";
    if (FileExists(Files.SerialFile) && FileExists(Files.AuthKeyFile))
    {
      std::string Line;
      if (ReadFirstLine(Files.SerialFile, Line) && Line.size() == Identity.PlaceholderSerial.size())
        Identity.Serial = Line;
      if (ReadFirstLine(Files.AuthKeyFile, Line) && !Line.empty())
        Identity.AuthKey = Line;
    }
    Identity.SupportID = ComputeSupportID(Identity.Serial, Identity.AuthKey);
    Identity.StartupIdentifier = DateTimeToCompactStr(LocalNow) + "@" + Identity.Serial;
    Identity.ProgramVersion = VersionFrom(
        Files.ProgramVersionFile.empty() ? BaseDirectory() + ".scripts/version" : Files.ProgramVersionFile);
    Identity.FirmwareVersion = VersionFrom(Files.FirmwareVersionFile);
  }
  catch (...)
  {
    // Going back to the placeholder also makes the check below return early, so the product code
    // and model stay as they were.
    Identity.Serial = Identity.PlaceholderSerial;
    Identity.AuthKey = "-";
  }
  Identity.HasSecondEthernetPort = FileExists(Files.SecondEthernetDirectory);
  if (Identity.Serial == Identity.PlaceholderSerial)
    return;
  const std::string Code = ProductCodeFromSerial(Identity.Serial);
  if (Code == Identity.ProductCode)
    return;
  Identity.ProductCode = Code;
  Identity.ModelIndex = ModelIndexFromProductCode(Code);
  Identity.ModelName = AnnotatedModelName(Code);
}

void ReadDeviceIdentity(const TDeviceIdentityFiles& Files, TDateTime LocalNow)
{
  ReadDeviceIdentityInto(MutableIdentity(), Files, LocalNow);
}

void ReadDeviceIdentity(const TDeviceIdentityFiles& Files)
{
  ReadDeviceIdentity(Files, ReadWallClock().LocalTime);
}

bool IsValidSerial(const std::string& Serial)
{
  return !Serial.empty() && Serial != DeviceIdentity().PlaceholderSerial &&
         Serial.find_first_of("xX") == std::string::npos;
}

bool HasValidSerial()
{
  return IsValidSerial(DeviceIdentity().Serial);
}

std::string ComputeSupportID(const std::string& Serial, const std::string& AuthKey)
{
  if (Serial == DeviceIdentity().PlaceholderSerial)
    return "XXXX-XXXX";
  // The ID is a keyed hash of serial and salt, so a change to either, to the key or to the
  // grouping gives a device a different SupportID.
  const std::string Message = Serial + SupportIDSalt;
  uint8_t Digest[SHA1HashSize];
  HMACSHA1(Message.data(), Message.size(), AuthKey.data(), AuthKey.size(), Digest);
  std::string Letters = BytesToBase32Groups(Digest, 5);
  return Letters.substr(0, 4) + "-" + Letters.substr(4);
}

bool AreProductCodesCompatible(const std::string& Other)
{
  return AreProductCodesCompatible(Other, DeviceIdentity().ProductCode);
}

bool IsCompanionDevice()
{
  return IsCompanionProductCode(ProductCodeFromSerial(DeviceIdentity().Serial));
}

TDateTime FirmwareEndOfSupport(const std::string& BuildStamp)
{
  const TDateTime Never = EncodeDate(2101, 12, 1);
  // Only the first eight characters must be digits, which also keeps std::stoi from throwing; the
  // last two may be anything.
  if (BuildStamp.size() != 10 || !std::all_of(BuildStamp.begin(), BuildStamp.begin() + 8,
                                              [](unsigned char C) { return std::isdigit(C); }))
    return Never;
  const auto Number = [&](size_t From, size_t Length)
  { return static_cast<int32_t>(std::stoi(BuildStamp.substr(From, Length))); };
  const int32_t Year = Number(0, 4), Month = Number(4, 2), Day = Number(6, 2);
  TDateTime Built = 0, End = 0;
  if (!TryEncodeDate(Year, Month, Day, Built) || Year + 2 > 9999)
    return Never;
  // The build date exists, so only 29 February can fail two years later: 20240229 gives 1 March
  // 2026, while 20230615 gives 15 June 2025.
  return TryEncodeDate(Year + 2, Month, Day, End) ? End : EncodeDate(Year + 2, 3, 1);
}

int32_t TwiceMemorySizeMiB()
{
  return 2 * MemorySizes().TotalMiB;
}

uint32_t NextPowerOfTwo(uint32_t N)
{
  // Without the decrement an exact power would double. The shifts then copy the top bit into all
  // lower ones: 5 becomes 4, then 7, and returns 8. Zero wraps round and returns 0.
  --N;
  N |= N >> 1;
  N |= N >> 2;
  N |= N >> 4;
  N |= N >> 8;
  N |= N >> 16;
  return N + 1;
}

int32_t PacketRingSize(int32_t MTU)
{
  // An MTU of 1500 gives 6144000, rounded up to 8388608. A zero or negative MTU gives 0 here and
  // ends at the minimum of 1048576.
  const uint32_t Size = NextPowerOfTwo(static_cast<uint32_t>(std::max(MTU, 0)) * 4096u);
  return static_cast<int32_t>(std::max<uint32_t>(Size, 1048576));
}

std::string ReadHubModeFile(const TDeviceIdentityFiles& Files)
{
  return TrimmedFileContent(Files.HubModeFile);
}

std::string ReadHubReplacedSerialFile(const TDeviceIdentityFiles& Files)
{
  return TrimmedFileContent(Files.HubReplacedSerialFile);
}

bool ReadLumenwickWarningFile(const TDeviceIdentityFiles& Files, TDateTime UTCNow)
{
  bool Result = false;
  try
  {
    // Both ends of the period are exclusive; outside it, or on another device, the file is neither
    // read nor written.
    if (!IsCompanionDevice() || !(UTCNow > EncodeDate(2020, 4, 15) && UTCNow < EncodeDate(2020, 6, 15)))
      return false;
    const auto Record = [&]
    {
      std::ofstream Out(Files.LumenwickWarningFile, std::ios::binary | std::ios::trunc);
      Out << DateTimeToSQLStr(UTCNow);
    };
    if (FileExists(Files.LumenwickWarningFile))
    {
      const TDateTime Last = ParseDateTimeFixed(TrimmedFileContent(Files.LumenwickWarningFile));
      // Only whole days count: 29.9 is floored to 29 and gives no warning. The recorded time moves
      // only when a warning is due, so checking often does not postpone it.
      if (std::floor(UTCNow - Last) >= 30)
      {
        Result = true;
        Record();
      }
    }
    else
    {
      // Set before Record so that an exception there still reports the warning.
      Result = true;
      Record();
    }
  }
  catch (...)
  {
  }
  return Result;
}

bool ReadLumenwickWarningFile()
{
  return ReadLumenwickWarningFile(TDeviceIdentityFiles(), NowUTC());
}

} // namespace corvalin
