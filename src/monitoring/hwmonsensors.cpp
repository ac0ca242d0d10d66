/*
 * Finds the temperature files of the processor and the board once, in the constructors, and reads
 * them afresh at each GetTemperature. Both constructors walk a table of driver names, ask
 * FindHwmonDevices for the matching folders and stop at the first type that fits, so the table
 * order is the preference. The processor sensor reports the hottest input, the system sensor the
 * average of those within range. Missing folders and files lead to empty lists or -1, not to
 * errors.
 */
#include "monitoring/hwmonsensors.h"

#include "foundation/programpaths.h"
#include "monitoring/procfiles.h"
#include "monitoring/procparsers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace corvalin
{

namespace
{

// A driver name or a label is a short line; a value a few digits.
constexpr size_t MaxNameBytes = 256;
constexpr size_t MaxValueBytes = 64;

struct TDirectoryCloser
{
  // unique_ptr skips the deleter for null, so a failed opendir is not closed.
  void operator()(DIR* Directory) const { ::closedir(Directory); }
};

// Up to Limit entry names of Folder (without "." and ".."), in name order.
std::vector<std::string> ListFolder(const std::string& Folder, int32_t Limit)
{
  std::vector<std::string> Names;
  std::unique_ptr<DIR, TDirectoryCloser> Directory(::opendir(Folder.c_str()));
  if (!Directory)
    return Names;
  while (static_cast<int32_t>(Names.size()) < Limit)
  {
    const dirent* Entry = ::readdir(Directory.get());
    if (!Entry)
      break;
    const std::string Name = Entry->d_name;
    if (Name != "." && Name != "..")
      Names.push_back(Name);
  }
  // readdir promises no order, and some sensor types use only the first folder. The order is that
  // of text: hwmon10 comes before hwmon2.
  std::sort(Names.begin(), Names.end());
  return Names;
}

bool IsFile(const std::string& Path)
{
  struct stat Info;
  return ::stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

std::string ReadTrimmed(const std::string& Path)
{
  std::string Text;
  if (!ReadKernelFile(Path, Text, MaxNameBytes))
    return {};
  return std::string(TrimKernelText(Text));
}

// The inputs of coretemp-like drivers: every temp*_input whose label names a
// core or the first package.
void AddLabelledInputs(std::string Folder, std::vector<std::string>& Inputs)
{
  // Where the driver's name file lies under device, the inputs and labels are looked for there
  // only.
  if (IsFile(Folder + "device/name"))
    Folder += "device/";
  for (const std::string& Name : ListFolder(Folder, MaxFolderEntries))
  {
    if (static_cast<int32_t>(Inputs.size()) >= MaxInputs)
      return;
    if (!Name.starts_with("temp") || !Name.ends_with("_input"))
      continue;
    const std::string Input = Folder + Name;
    // Cuts the 6 characters of _input, so temp2_input is paired with temp2_label. An input with no
    // label file gets an empty label and is left out.
    const std::string Label = ReadTrimmed(Input.substr(0, Input.size() - 6) + "_label");
    if (Label.starts_with("Core") || Label.starts_with("Package id 0"))
      Inputs.push_back(Input);
  }
}

bool HoldsFirstInputs(const std::string& Folder)
{
  for (const char* Name : {"temp0_input", "temp1_input", "device/temp0_input", "device/temp1_input"})
    if (IsFile(Folder + Name))
      return true;
  return false;
}

struct TSystemChip
{
  TSystemSensorType Type;
  const char* Name;
};

// In the order they are tried.
constexpr TSystemChip SystemChips[] = {
    {syACPItz, "acpitz"},     {syNCT6798, "nct6798"},     {syNCT6776, "nct6776"},
    {syW83667HG, "w83667hg"}, {syW83627DHG, "w83627dhg"}, {syW83697HF, "w83697hf"},
    {syW83627HF, "w83627hf"}, {syf71889FG, "f71889fg"},   {syF71862FG, "f71862fg"},
};

} // namespace

std::vector<std::string> FindHwmonDevices(const std::string& Root, const std::string& Name)
{
  std::vector<std::string> Found;
  for (const std::string& Entry : ListFolder(Root, MaxFolderEntries))
  {
    if (!Entry.starts_with("hwmon"))
      continue;
    const std::string Folder = Root + Entry + "/";
    if (!DirectoryExists(Folder))
      continue;
    const std::string Driver =
        IsFile(Folder + "device/name") ? ReadTrimmed(Folder + "device/name") : ReadTrimmed(Folder + "name");
    if (Driver == Name)
      Found.push_back(Folder);
    // The limit counts matching folders; those of other drivers do not use it up.
    if (static_cast<int32_t>(Found.size()) >= MaxHwmonFolders)
      break;
  }
  return Found;
}

int32_t ReadSensorFile(const std::string& Path)
{
  std::string Text;
  if (!ReadKernelFile(Path, Text, MaxValueBytes))
    return -1;
  return ParseSensorValue(Text);
}

TCPUSensor::TCPUSensor(const std::string& Root)
{
  struct TChip
  {
    TCPUSensorType Type;
    const char* Name;
  };
  constexpr TChip Chips[] = {
      {cpNanoPI, "iio_hwmon"}, {cpVIA, "via_cputemp"}, {cpAMDK10, "k10temp"}, {cpIntel, "coretemp"}};
  for (const TChip& Chip : Chips)
  {
    FFolders = FindHwmonDevices(Root, Chip.Name);
    // The presence of the driver's folder decides: a labelled type with no matching inputs is
    // still chosen, and GetTemperature then gives -1.
    if (FFolders.empty())
      continue;
    FType = Chip.Type;
    if (Chip.Type == cpIntel || Chip.Type == cpVIA)
      for (const std::string& Folder : FFolders)
        AddLabelledInputs(Folder, FInputs);
    else
      FInputs.push_back(FFolders.front() + "temp1_input");
    return;
  }
}

int32_t TCPUSensor::GetTemperature() const
{
  int32_t Hottest = -1;
  if (FType == cpNone)
    return Hottest;
  // A failed input reads -1 and cannot beat the starting value: 45000, -1 and 52000 give 52000.
  for (const std::string& Input : FInputs)
    Hottest = std::max(Hottest, ReadSensorFile(Input));
  return Hottest;
}

TSystemSensor::TSystemSensor(const std::string& Root)
{
  for (const TSystemChip& Chip : SystemChips)
  {
    std::vector<std::string> Kept;
    for (const std::string& Folder : FindHwmonDevices(Root, Chip.Name))
      if (HoldsFirstInputs(Folder))
        Kept.push_back(Folder);
    // Unlike for the processor, a chip counts only when a folder holds temp0_input or temp1_input,
    // directly or under device; otherwise the next chip gets its turn.
    if (Kept.empty())
      continue;
    FType = Chip.Type;
    FFolders = std::move(Kept);
    // Each folder can give up to 20 inputs, numbers 0 to 9 in two places, until MaxInputs is
    // reached in total.
    for (const std::string& Folder : FFolders)
      for (int32_t N = 0; N <= 9; ++N)
        for (const std::string& Input : {Folder + "temp" + std::to_string(N) + "_input",
                                         Folder + "device/temp" + std::to_string(N) + "_input"})
          if (static_cast<int32_t>(FInputs.size()) < MaxInputs && IsFile(Input))
            FInputs.push_back(Input);
    return;
  }
}

int32_t TSystemSensor::GetTemperature() const
{
  int64_t Sum = 0;
  int64_t Count = 0;
  for (const std::string& Input : FInputs)
  {
    const int32_t Reading = ReadSensorFile(Input);
    // Drops failed, zero, negative and too high readings: 30000, -1, 128000 and 41001 average to
    // 71001 / 2 = 35500.
    if (Reading > 0 && Reading < 128000)
    {
      Sum += Reading;
      ++Count;
    }
  }
  return Count == 0 ? -1 : static_cast<int32_t>(Sum / Count);
}

} // namespace corvalin
