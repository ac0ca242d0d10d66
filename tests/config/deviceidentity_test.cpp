/*
 * Reads a device's serial, key, versions and hub state from files in a temporary directory and
 * checks the identity derived from them, then tests the pure functions for serials, product codes,
 * support dates and memory sizes. Tests on the fixture write only the files they need, so the
 * absent ones exercise the fallbacks. The current identity and the memory sizes are process-wide,
 * so whatever replaces them has to restore them afterwards.
 */
#include "config/deviceidentity.h"
#include "config/productcodes.h"
#include "foundation/datetimetext.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace corvalin
{
namespace
{

// Replaces any earlier contents. The temporary stream is closed at the end of the statement, so
// the data is on file before the next line reads it. Binary mode keeps line ends as given.
void Put(const std::filesystem::path& Name, const std::string& Data)
{
  std::ofstream(Name, std::ios::binary) << Data;
}

class DeviceIdentityFiles : public ::testing::Test
{
protected:
  // Only names the paths. Nothing exists there until a test creates it, so a test that writes no
  // file sees a device without any.
  DeviceIdentityFiles()
  {
    Files.SerialFile = (Dir.Path() / "corvalin-serial").string();
    Files.AuthKeyFile = (Dir.Path() / "corvalin-authkey").string();
    Files.ProgramVersionFile = (Dir.Path() / "program-version").string();
    Files.FirmwareVersionFile = (Dir.Path() / "firmware-version").string();
    Files.HubModeFile = (Dir.Path() / "hubmode").string();
    Files.HubReplacedSerialFile = (Dir.Path() / "hubreplacedserial").string();
    Files.LumenwickWarningFile = (Dir.Path() / "lumenwickwarning").string();
    Files.SecondEthernetDirectory = (Dir.Path() / "eth1").string();
  }
  ~DeviceIdentityFiles() override { SetDeviceIdentity(Saved); }

  // Starts from the initial identity, so nothing is left over from an earlier read. The fixed time
  // of 5 March 2024, 07:08:09 makes the start identifier predictable: 20240305070809@ followed by
  // the serial.
  TDeviceIdentity Read()
  {
    TDeviceIdentity Identity = InitialDeviceIdentity();
    ReadDeviceIdentityInto(Identity, Files, EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
    return Identity;
  }

  TTempFolder Dir;
  TDeviceIdentityFiles Files;
  // Copied while the fixture is constructed, before a test body can replace the current identity;
  // the destructor puts it back.
  TDeviceIdentity Saved = DeviceIdentity();
};

TEST_F(DeviceIdentityFiles, MissingFilesGivePlaceholders)
{
  const TDeviceIdentity Identity = Read();
  EXPECT_EQ(Identity.Serial, std::string(DefaultProductCode) + "-XX-XXXXX");
  EXPECT_EQ(Identity.AuthKey, "-");
  EXPECT_EQ(Identity.SupportID, "XXXX-XXXX");
  EXPECT_EQ(Identity.ProgramVersion, "unknown");
  EXPECT_EQ(Identity.FirmwareVersion, "unknown");
  EXPECT_EQ(Identity.ProductCode, DefaultProductCode);
  EXPECT_EQ(Identity.StartupIdentifier, "20240305070809@" + Identity.Serial);
  EXPECT_FALSE(Identity.HasSecondEthernetPort);
}

TEST_F(DeviceIdentityFiles, SerialLineOfWrongLengthIsIgnored)
{
  // A serial has 17 characters: an eight-character product code, a dash, two letters, a dash and
  // five digits. One short, and the whole line is ignored.
  Put(Files.SerialFile, "01-10070-AB-1234\n"); // 16 characters
  Put(Files.AuthKeyFile, "secret\n");
  const TDeviceIdentity Identity = Read();
  EXPECT_EQ(Identity.Serial, Identity.PlaceholderSerial);
  // The key was read, but without a valid serial no support ID is computed from it.
  EXPECT_EQ(Identity.SupportID, "XXXX-XXXX");
  EXPECT_EQ(Identity.AuthKey, "secret");
}

TEST_F(DeviceIdentityFiles, ValidSerialSetsModelAndSupportID)
{
  // Only the first line counts.
  Put(Files.SerialFile, "01-10070-AB-12345\nsecond line\n");
  // An empty file has to act like a missing one, so the key becomes a dash, and the support ID
  // below is computed with that dash.
  Put(Files.AuthKeyFile, "");
  Put(Files.FirmwareVersionFile, "4.2.1\n");
  // The presence of this directory is what reports a second port; nothing is put in it.
  std::filesystem::create_directory(Files.SecondEthernetDirectory);
  const TDeviceIdentity Identity = Read();
  EXPECT_EQ(Identity.Serial, "01-10070-AB-12345");
  EXPECT_EQ(Identity.AuthKey, "-");
  EXPECT_EQ(Identity.ProductCode, "01-10070");
  EXPECT_EQ(Identity.ModelIndex, 8);
  EXPECT_EQ(Identity.ModelName, ModelNameOfIndex(8) + " (64 Bit)");
  EXPECT_EQ(Identity.FirmwareVersion, "4.2.1");
  EXPECT_TRUE(Identity.HasSecondEthernetPort);
  // ASSERT, so that the index 4 on the next line is inside the string.
  ASSERT_EQ(Identity.SupportID.size(), 9u);
  EXPECT_EQ(Identity.SupportID[4], '-');
  EXPECT_EQ(Identity.SupportID, ComputeSupportID("01-10070-AB-12345", "-"));
  EXPECT_NE(Identity.SupportID, ComputeSupportID("01-10070-AB-12345", "other"));
}

TEST_F(DeviceIdentityFiles, ProjectAnnotations)
{
  struct TCase
  {
    const char* Code;
    const char* Suffix;
  };
  // The two digits in front choose the annotation, for companions together with the article
  // number: 51 with 10360 is one, 61 with 10070 only a numbered project. 55 lies between them and
  // gets no annotation.
  const TCase Cases[] = {
      {"55-10070", " (64 Bit)"},
      {"61-10070", " (PROJECT #61) (64 Bit)"},
      {"51-10360", " (Lumenwick LTE - EU) (64 Bit)"},
      {"72-10070", " (CUSTOM FIRMWARE PROJECT #72) (64 Bit)"},
  };
  for (const TCase& C : Cases)
  {
    const std::string Name = AnnotatedModelName(C.Code);
    // Compares only the tail of the name, since the model name in front comes from the product
    // table.
    EXPECT_EQ(Name.substr(Name.size() - std::string(C.Suffix).size()), C.Suffix) << C.Code;
  }
}

TEST_F(DeviceIdentityFiles, HubFilesAreTrimmed)
{
  Put(Files.HubModeFile, "  active\r\n");
  EXPECT_EQ(ReadHubModeFile(Files), "active");
  EXPECT_EQ(ReadHubReplacedSerialFile(Files), "");
}

TEST_F(DeviceIdentityFiles, CompanionWarningOncePerThirtyDays)
{
  TDeviceIdentity Companion = InitialDeviceIdentity();
  // The warning is meant for companion codes only, so this identity has to be set before the first
  // call.
  Companion.Serial = "51-10360-AB-12345";
  SetDeviceIdentity(Companion);
  // No warning has been given yet, so it is the date alone that refuses it: in May 2021 the answer
  // is no, a year earlier it is yes.
  EXPECT_FALSE(ReadLumenwickWarningFile(Files, EncodeDate(2021, 5, 1)));
  const TDateTime First = EncodeDateTime(2020, 5, 1, 12, 0, 0, 0);
  EXPECT_TRUE(ReadLumenwickWarningFile(Files, First));
  // A TDateTime counts in days, so this is twelve hours short of the thirty; exactly thirty is
  // enough again. It also shows that the call answering true has recorded its time.
  EXPECT_FALSE(ReadLumenwickWarningFile(Files, First + 29.5));
  EXPECT_TRUE(ReadLumenwickWarningFile(Files, First + 30));
  SetDeviceIdentity(InitialDeviceIdentity());
  EXPECT_FALSE(ReadLumenwickWarningFile(Files, First + 40));
}

TEST(DeviceIdentity, SerialChecks)
{
  EXPECT_FALSE(IsValidSerial(""));
  EXPECT_FALSE(IsValidSerial(InitialDeviceIdentity().PlaceholderSerial));
  EXPECT_FALSE(IsValidSerial("01-10070-xB-12345"));
  // A capital X is refused although it is a letter, as the placeholder serials are made of it.
  EXPECT_FALSE(IsValidSerial("01-10070-XB-12345"));
  EXPECT_TRUE(IsValidSerial("01-10070-AB-12345"));
  EXPECT_EQ(ProductCodeFromSerial("01-10070-AB-12345"), "01-10070");
  // One digit short: the code is not cut from the front of a bad serial but replaced by the
  // placeholder.
  EXPECT_EQ(ProductCodeFromSerial("01-10070-AB-1234"), "XX-XXXXX");
  EXPECT_EQ(ProductCodeFromSerial(""), "XX-XXXXX");
}

TEST(DeviceIdentity, FirmwareEndOfSupportIsTwoYearsAfterTheStampsDate)
{
  // The answer for a stamp that gives no usable date, in place of an error.
  const TDateTime Never = EncodeDate(2101, 12, 1);
  // A stamp has ten characters: year, month and day, then two that may be anything. 2024031501 is
  // 15 March 2024 and so ends on 15 March 2026. 29 February 2024 has no counterpart in 2026 and
  // moves on to 1 March.
  const std::pair<const char*, TDateTime> Cases[] = {
      {"2024031501", EncodeDate(2026, 3, 15)},
      {"20240229ab", EncodeDate(2026, 3, 1)}, // no 29 February two years on
      {"", Never},                            // this system's builds
      {"20240315", Never},                    // not ten characters
      {"202403150123", Never},
      {"2024-03-15", Never},
      {"20241315xx", Never}, // no such month
      {"20230229xx", Never}, // no such day
      {"00000101xx", Never},
      {"99990101xx", Never}, // beyond the calendar two years on
  };
  for (const auto& [Stamp, End] : Cases)
    EXPECT_EQ(FirmwareEndOfSupport(Stamp), End) << Stamp;
}

TEST(DeviceIdentity, DerivedSizes)
{
  EXPECT_EQ(PacketRingSize(1500), 8388608);
  EXPECT_EQ(PacketRingSize(100), 1048576);
  // Rounds up: 2000 becomes 2048, a power of two stays as it is, and 2049 goes on to 4096. Zero
  // stays zero.
  EXPECT_EQ(NextPowerOfTwo(2000), 2048u);
  EXPECT_EQ(NextPowerOfTwo(2048), 2048u);
  EXPECT_EQ(NextPowerOfTwo(2049), 4096u);
  EXPECT_EQ(NextPowerOfTwo(0), 0u);
  // The marks match 5, 6 and 7 percent of the total, rounded: 204.8, 245.76 and 286.72 of 4096
  // give 205, 246 and 287.
  const TMemorySizes Big = ComputeMemorySizes(4096);
  EXPECT_EQ(Big.MemoryRebootWatermarkMiB, 205);
  EXPECT_EQ(Big.MemoryCriticalWatermarkMiB, 246);
  EXPECT_EQ(Big.MemoryWarningWatermarkMiB, 287);
  EXPECT_EQ(Big.SocketBufferSize, 524288);
  EXPECT_EQ(Big.TunQueueLength, 10000);
  // The same shares of 512 would be about 26, 31 and 36. The expected 30, 35 and 40 are higher, so
  // small devices get minimum values instead.
  const TMemorySizes Small = ComputeMemorySizes(512);
  EXPECT_EQ(Small.MemoryRebootWatermarkMiB, 30);
  EXPECT_EQ(Small.MemoryCriticalWatermarkMiB, 35);
  EXPECT_EQ(Small.MemoryWarningWatermarkMiB, 40);
  // A negative total, as from a failed query, is replaced by 4096 MiB.
  EXPECT_EQ(ComputeMemorySizes(-1).TotalMiB, 4096);
  // The sizes are process-wide and this test has no fixture to restore them, so it keeps a copy
  // and puts it back at the end.
  const TMemorySizes Saved = MemorySizes();
  SetMemorySizes(Big);
  EXPECT_EQ(TwiceMemorySizeMiB(), 8192);
  SetMemorySizes(Saved);
}

// Computed by a separate HMAC-SHA1 and the little-endian Base32 grouping.
TEST(DeviceIdentity, SupportIDKnownAnswers)
{
  EXPECT_EQ(ComputeSupportID("01-10070-AB-12345", "-"), "ZYH7-4UKT");
  EXPECT_EQ(ComputeSupportID("01-10070-AB-12345", "k3y"), "3T57-VGTQ");
  // A placeholder serial gives the placeholder ID even when there is a key.
  EXPECT_EQ(ComputeSupportID(InitialDeviceIdentity().PlaceholderSerial, "k3y"), "XXXX-XXXX");
}

// Pads to the five digits of an article number, so 42 becomes 00042. The buffer holds five
// characters and the end mark, so numbers above 99999 would be cut.
std::string Article(int Number)
{
  char Text[6];
  std::snprintf(Text, sizeof(Text), "%05d", Number);
  return Text;
}

// The model list is this build's own; what is checked is the form the tables
// must have: 37 article numbers naming the models 2 to 38 once each, five
// companion codes in the project range, and five families of models.
TEST(DeviceIdentity, ProductTablesHaveTheirForm)
{
  const std::string Default = DefaultProductCode;
  ASSERT_EQ(Default.size(), 8u);
  for (size_t I = 0; I < Default.size(); ++I)
  {
    // Position 2 has to be the dash and the other seven digits. The cast is needed because isdigit
    // is undefined for negative char values.
    EXPECT_EQ(I == 2 ? Default[I] == '-' : std::isdigit(static_cast<unsigned char>(Default[I])) != 0, true)
        << Default;
  }
  EXPECT_NE(ModelIndexFromProductCode(Default), 0);

  std::map<uint8_t, std::string> Models;
  // Tries the whole range of article numbers, as the table cannot be listed directly. Index 0
  // means unknown and is skipped.
  for (int Number = 0; Number <= 99999; ++Number)
  {
    if (uint8_t Index = ModelIndexFromProductCode("01-" + Article(Number)))
    {
      EXPECT_TRUE(Models.emplace(Index, Article(Number)).second) << "index " << int(Index) << " twice";
    }
  }
  // The map is ordered, so its first and last keys are the lowest and highest index. 37 different
  // keys from 2 to 38 leave no gap, since 38 - 2 + 1 is 37.
  ASSERT_EQ(Models.size(), 37u);
  EXPECT_EQ(Models.begin()->first, 2);
  EXPECT_EQ(Models.rbegin()->first, 38);
  for (int Index = 0; Index <= 38; ++Index)
    EXPECT_FALSE(ModelNameOfIndex(static_cast<uint8_t>(Index)).empty()) << Index;
  // An index past the end gets the name for an unknown model.
  EXPECT_EQ(ModelNameOfIndex(39), ModelNameOfIndex(0));
  EXPECT_EQ(ModelIndexFromProductCode("01-00000"), 0);
  EXPECT_EQ(ModelIndexFromProductCode("01"), 0);

  int Companions = 0;
  for (int Project = 0; Project <= 99; ++Project)
    for (const auto& [Index, Number] : Models)
    {
      std::string Annotation;
      // Pads the project to two digits, so project 7 with article 10070 gives 07-10070.
      const std::string Code = (Project < 10 ? "0" : "") + std::to_string(Project) + "-" + Number;
      if (!IsCompanionProductCode(Code, &Annotation))
        continue;
      ++Companions;
      EXPECT_TRUE(Project >= 50 && Project <= 69 && Project != 55) << Code;
      EXPECT_TRUE(Annotation.starts_with(" (Lumenwick LTE - ") || Annotation.starts_with(" (Lumenwick R - "))
          << Annotation;
      // An ending of " - )" would mean that the part after the dash was left empty.
      EXPECT_TRUE(Annotation.ends_with(")") && !Annotation.ends_with(" - )")) << Annotation;
      EXPECT_EQ(AnnotatedModelName(Code), ModelNameOfIndex(Index) + Annotation + " (64 Bit)");
    }
  EXPECT_EQ(Companions, 5);

  // Families, found through the compatibility test; each member is also
  // listed in the project form, so a project code joins its model's family.
  std::vector<std::set<std::string>> Families;
  for (const auto& [Index, Number] : Models)
  {
    std::set<std::string> Family;
    // Collects the models that accept this one. A set of one is just the model itself and is no
    // family. A family of three turns up three times, once for each member, and comparing whole
    // sets keeps it once.
    for (const auto& [OtherIndex, OtherNumber] : Models)
      if (AreProductCodesCompatible("01-" + OtherNumber, "01-" + Number))
      {
        Family.insert(OtherNumber);
        if (OtherNumber != Number)
        {
          EXPECT_TRUE(AreProductCodesCompatible("61-" + OtherNumber, "01-" + Number)) << OtherNumber;
        }
      }
    if (Family.size() > 1 && std::find(Families.begin(), Families.end(), Family) == Families.end())
      Families.push_back(Family);
  }
  std::vector<size_t> Sizes;
  for (const auto& Family : Families)
    Sizes.push_back(Family.size());
  // Sorted so that the first entry is the smallest family: none has fewer than two members, and
  // exactly one has five.
  std::sort(Sizes.begin(), Sizes.end());
  ASSERT_EQ(Sizes.size(), 5u);
  EXPECT_EQ(Sizes[0], 2u);
  EXPECT_EQ(std::count(Sizes.begin(), Sizes.end(), 5u), 1);
}

TEST(DeviceIdentity, ProductCodeCompatibility)
{
  struct TCase
  {
    const char* Other;
    const char* Own;
    bool Compatible;
  };
  // Reads as the first code on a device with the second. Projects 51 and 52 count as their model
  // and match its family under 01 in both directions, but not each other. 71 and 81 match nothing
  // but the identical code, even for the same article. An unknown article likewise matches only
  // itself.
  const TCase Cases[] = {
      {"01-10010", "01-10010", true}, {"01-10010", "01-10060", true},  {"01-10010", "01-10070", false},
      {"71-10010", "71-10010", true}, {"71-10010", "01-10010", false}, {"01-10010", "81-10010", false},
      {"51-10360", "01-10370", true}, {"01-10370", "52-10360", true},  {"51-10360", "52-10370", false},
      {"01-99999", "01-99999", true}, {"01-99999", "01-10010", false},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(AreProductCodesCompatible(C.Other, C.Own), C.Compatible) << C.Other << " on " << C.Own;
}

} // namespace
} // namespace corvalin
