/*
 * Feeds ReadUpdatePackage with packages made in memory and checks the result code, what the
 * callback was told and what is left on disk. The fixture's Read records the callback calls and
 * unpacks into a folder inside a temporary one, so both the target and anything left beside it can
 * be inspected. Packages are broken either by changing bytes after Build or by changing builder
 * fields before it, which lets the checksum match the false content. A derived fixture adds
 * trusted signing keys through the shared Options. The last tests call the key loader and the
 * decrypting stream directly.
 */
#include "foundation/streams.h"
#include "monitoring/updatepackage.h"
#include "monitoring/updatepackageaes.h"
#include "monitoring/updatepackagesignature.h"
#include "tests/monitoring/updatepackagebuilder.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace corvalin
{
namespace
{

using test::TPackageBuilder;
using test::TPackageFile;

// Every file of a folder with its content; "" for a missing folder.
std::map<std::string, std::string> FolderContents(const std::filesystem::path& Folder)
{
  // A missing folder and an empty one both give an empty map, so tests that care about the
  // difference check exists() as well.
  std::map<std::string, std::string> Files;
  if (!std::filesystem::exists(Folder))
    return Files;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder))
  {
    // Binary mode keeps the bytes as they are on disk, which the comparison with the builder's
    // content relies on.
    std::ifstream In(Entry.path(), std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    Files[Entry.path().filename().string()] = Text.str();
  }
  return Files;
}

// The names are sorted because directory iteration has no defined order. Subfolders are listed
// too, which is how a leftover staging folder would show up. The folder has to exist, or the
// iterator throws.
std::vector<std::string> FolderNames(const std::filesystem::path& Folder)
{
  std::vector<std::string> Names;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder))
    Names.push_back(Entry.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// The arguments of one callback call. Keeping a list of them lets a test check how often the
// callback ran as well as what it got.
struct TCall
{
  int32_t Format = 0;
  std::string Version;
  TDateTime BuildDate = -1;
};

class UpdatePackage : public ::testing::Test
{
protected:
  // Calls is cleared first, so its size speaks of the latest Read alone. Options is handed over as
  // it stands at the call, which lets a test change a limit or a key between two reads.
  TUpdatePackageResult Read(const std::string& Package, bool Accept = true)
  {
    TMemoryStream Source(Package);
    Calls.clear();
    return ReadUpdatePackage(
        Source, Target + "/",
        [&](int32_t Format, const std::string& Version, TDateTime Date)
        {
          Calls.push_back({Format, Version, Date});
          return Accept;
        },
        Options);
  }

  std::map<std::string, std::string> Written() const { return FolderContents(Target); }

  TTempFolder Folder;
  // Folder has to be declared before Target, since members are initialised in declaration order.
  // Only the path is made here: the folder itself is not created, so its existence after a Read
  // means that the reader wrote it.
  std::string Target = Folder.File("localupdate");
  // These defaults let a plain builder package through: its MinVersion=4 is met by 40301, and it
  // carries no signature.
  TUpdatePackageOptions Options = []
  {
    TUpdatePackageOptions O;
    O.FirmwareVersion = "40301";
    O.AllowUnsigned = true;
    return O;
  }();
  std::vector<TCall> Calls;
  test::TCaptureLog Log;
};

// The first file has 700004 bytes in blocks of 65536, which makes eleven blocks with 44644 bytes
// in the last one, so joining blocks is tested along with the format. The second round also
// replaces the folder the first one left.
TEST_F(UpdatePackage, BothFormatsWriteTheSameFilesAndOnlyTheCallbackSeesTheFormat)
{
  TPackageBuilder Builder;
  Builder.Files = {{"rootfs.img", std::string(700000, 'x') + "tail", 65536},
                   {"install.sh", "#!/bin/sh\nexit 0\n"}};
  for (const char* Magic : {"VUPDATE1", "VUPDATE2"})
  {
    Builder.Magic = Magic;
    ASSERT_EQ(Read(Builder.Build()), upAllWritten) << Magic;
    EXPECT_EQ(Written(), (std::map<std::string, std::string>{{"rootfs.img", Builder.Files[0].Content},
                                                             {"install.sh", Builder.Files[1].Content}}));
    ASSERT_EQ(Calls.size(), 1u);
    // The eighth character of the magic is the format digit, so VUPDATE1 has to arrive as 1 and
    // VUPDATE2 as 2.
    EXPECT_EQ(Calls[0].Format, Magic[7] - '0');
    EXPECT_EQ(Calls[0].Version, "4.3.2");
    const TDateTimeParts Parts = DecodeDateTime(Calls[0].BuildDate);
    EXPECT_EQ(
        std::vector<int32_t>({Parts.Year, Parts.Month, Parts.Day, Parts.Hour, Parts.Minute, Parts.Second}),
        std::vector<int32_t>({2026, 11, 30, 12, 34, 56}));
  }
  // No staging folder stays beside the target.
  EXPECT_EQ(FolderNames(Folder.Path()), std::vector<std::string>{"localupdate"});
}

TEST_F(UpdatePackage, WithoutVersionAndBuildDateTheCallbackGetsTheDefaults)
{
  TPackageBuilder Builder;
  // Assigning Lines drops the builder's Version and BuildDate lines, while Key, Files, names and
  // checksum are still added.
  Builder.Lines = {"MinVersion=0"};
  ASSERT_EQ(Read(Builder.Build()), upAllWritten);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Version, "1.0");
  EXPECT_EQ(Calls[0].BuildDate, 0);
}

TEST_F(UpdatePackage, TheFirstLineOfANameWinsInAnyLetterCase)
{
  TPackageBuilder Builder;
  // The values are chosen so that taking the last line would show: MinVersion=0 would install,
  // whereas the earlier minversion=9 is above firmware 40301. The recorded call also shows that
  // the callback runs before a package is refused as too new.
  Builder.Lines = {"version=7.0", "VERSION=8.0", "minversion=9", "MinVersion=0"};
  EXPECT_EQ(Read(Builder.Build()), upTooNew);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Version, "7.0");
}

TEST_F(UpdatePackage, ARefusingCallbackGivesResult3AndIsAskedBeforeTheChecksum)
{
  TPackageBuilder Builder;
  EXPECT_EQ(Read(Builder.Build(), false), upRefused);
  // The callback accepts this time, and the missing checksum line then decides the result. The one
  // recorded call belongs to this second Read and proves that the callback was asked although the
  // checksum fails.
  Builder.WithChecksum = false;
  EXPECT_EQ(Read(Builder.Build(), true), upChecksumMismatch);
  EXPECT_EQ(Calls.size(), 1u);
  EXPECT_TRUE(Written().empty());
}

// A package spoiled after it was built: the bytes are changed in place.
struct TSpoilCase
{
  const char* Name;
  // Changes a copy of a good package, so a case starts from valid bytes and breaks only what its
  // name says.
  std::function<void(std::string&)> Spoil;
  TUpdatePackageResult Expected;
};

TEST_F(UpdatePackage, SpoiledHeadersAndPayloadsAreRefusedAndWriteNothing)
{
  const std::string Good = TPackageBuilder().Build();
  // Writes the value lowest byte first, as the builder's PutInt32 does, but over existing bytes
  // instead of appending.
  auto SetInt32 = [](std::string& P, size_t At, int32_t V)
  {
    for (int I = 0; I < 4; ++I)
      P[At + I] = char(uint32_t(V) >> (8 * I));
  };
  // The magic fills bytes 0 to 7, the total size starts at 8, the manifest length at 12 and the
  // manifest block at 16. A manifest length of size - 15 is therefore one more than the bytes that
  // follow the header. The flipped payload byte leaves the lengths right and may break a zlib
  // block once decrypted, yet the checksum result is the one expected.
  const std::vector<TSpoilCase> Cases = {
      {"size field one more", [&](std::string& P) { SetInt32(P, 8, int32_t(P.size() + 1)); }, upMalformed},
      {"size field one less", [&](std::string& P) { SetInt32(P, 8, int32_t(P.size() - 1)); }, upMalformed},
      {"magic VUPDATE3", [](std::string& P) { P[7] = '3'; }, upMalformed},
      {"truncated by one byte", [](std::string& P) { P.pop_back(); }, upMalformed},
      {"truncated inside the manifest", [](std::string& P) { P.resize(20); }, upMalformed},
      {"shorter than a header", [](std::string& P) { P.resize(11); }, upMalformed},
      {"manifest length past the file", [&](std::string& P) { SetInt32(P, 12, int32_t(P.size() - 15)); },
       upMalformed},
      {"manifest length 65537", [&](std::string& P) { SetInt32(P, 12, 65537); }, upMalformed},
      {"manifest length negative", [&](std::string& P) { SetInt32(P, 12, -1); }, upMalformed},
      {"manifest not zlib", [](std::string& P) { P[16] ^= 0x55; }, upMalformed},
      {"one payload byte flipped", [](std::string& P) { P[P.size() - 40] ^= 0x01; }, upChecksumMismatch},
      {"payload cut to a block",
       [&](std::string& P)
       {
         // One whole AES block is removed and the size field corrected, so the header agrees with
         // the file again and the checksum has to notice the loss.
         P.resize(P.size() - 16);
         SetInt32(P, 8, int32_t(P.size()));
       },
       upChecksumMismatch},
  };
  for (const TSpoilCase& Case : Cases)
  {
    std::string Package = Good;
    Case.Spoil(Package);
    EXPECT_EQ(Read(Package), Case.Expected) << Case.Name;
    // The cases share one temporary folder, so a folder left by one case would also fail the ones
    // after it.
    EXPECT_FALSE(std::filesystem::exists(Target)) << Case.Name;
    EXPECT_EQ(FolderNames(Folder.Path()), std::vector<std::string>{}) << Case.Name;
  }
}

// A package built with a manifest or payload that lies: the checksum and the
// lengths around it are right, the content is not.
struct TLieCase
{
  const char* Name;
  std::function<void(TPackageBuilder&)> Change;
};

// Both lengths are written as given and not derived from the bytes, so they can contradict them.
// In an honest record Length is the sum of four plus the block size over its blocks.
std::string RawRecord(int32_t Length, const std::vector<std::pair<int32_t, std::string>>& Blocks)
{
  std::string Out;
  test::PutInt32(Out, Length);
  for (const auto& [B, Bytes] : Blocks)
  {
    test::PutInt32(Out, B);
    Out += Bytes;
  }
  return Out;
}

TEST_F(UpdatePackage, ManifestsAndRecordsThatLieGiveResult1WithinBoundsAndWriteNothing)
{
  // A valid zlib stream, so that in the cases using it only the lengths around it are wrong.
  const std::string Block = test::Deflate("hello");
  const int32_t BlockLength = int32_t(Block.size());
  // Inflates to more than the 524288 bytes a block may hold.
  const std::string Bomb = test::Deflate(std::string(524289, '\0'), 9);
  // Lines put at the front come before the builder's own Key and Files lines and win, because the
  // first line of a name counts. A key is 64 hex digits for 32 bytes: 63 are one short, and 63
  // plus a "g" have the right length but a bad digit.
  const std::vector<TLieCase> Cases = {
      {"no key", [](TPackageBuilder& B) { B.WithKey = false; }},
      {"key of 63 digits",
       [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Key=" + std::string(63, 'a')); }},
      {"key with a non-digit",
       [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Key=" + std::string(63, 'a') + "g"); }},
      {"files 0", [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Files=0"); }},
      {"files 2^31", [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Files=2147483648"); }},
      {"files 2^31 - 1", [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Files=2147483647"); }},
      {"files -1", [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Files=-1"); }},
      {"files not a number", [](TPackageBuilder& B) { B.Lines.insert(B.Lines.begin(), "Files=two"); }},
      {"more files than records",
       [](TPackageBuilder& B)
       {
         // The third name is supplied as well, so the manifest is consistent in itself and only
         // the payload is one record short.
         B.Lines.insert(B.Lines.begin(), "Files=3");
         B.Lines.insert(B.Lines.begin(), "File2=extra");
       }},
      {"manifest with a NUL", [](TPackageBuilder& B) { B.ManifestTail = std::string("x=\0y\n", 5); }},
      {"name with a slash", [](TPackageBuilder& B) { B.Files[1].Name = "sub/install.sh"; }},
      {"name ..", [](TPackageBuilder& B) { B.Files[1].Name = ".."; }},
      {"name .", [](TPackageBuilder& B) { B.Files[1].Name = "."; }},
      {"name ../../etc/passwd", [](TPackageBuilder& B) { B.Files[1].Name = "../../etc/passwd"; }},
      {"absolute name", [](TPackageBuilder& B) { B.Files[1].Name = "/etc/passwd"; }},
      {"empty name", [](TPackageBuilder& B) { B.Files[1].Name = ""; }},
      {"name with a control character",
       [](TPackageBuilder& B)
       {
         // The literal is split because a hex escape takes in all hex digits after it: "\x01b"
         // would be the single character 0x1b.
         B.Files[1].Name = "a\x01"
                           "b";
       }},
      {"name used twice", [](TPackageBuilder& B) { B.Files[1].Name = B.Files[0].Name; }},
      {"name of 256 bytes", [](TPackageBuilder& B) { B.Files[1].Name = std::string(256, 'n'); }},
      {"record length negative",
       [&](TPackageBuilder& B)
       {
         // PlainPayload replaces the records, but the manifest names still come from Files.
         // Cutting Files to one keeps a missing second record from being the reason for the
         // refusal.
         B.PlainPayload = RawRecord(-8, {{BlockLength, Block}});
         B.Files.resize(1);
       }},
      {"record length 0",
       [&](TPackageBuilder& B)
       {
         // This is four zero bytes and not an empty string, so Plain() still uses it in place of
         // the records made from Files.
         B.PlainPayload = RawRecord(0, {});
         B.Files.resize(1);
       }},
      {"record longer than its blocks",
       [&](TPackageBuilder& B)
       {
         // The record claims four bytes more than its one block takes, room for another length
         // field with no block behind it.
         B.PlainPayload = RawRecord(4 + BlockLength + 4, {{BlockLength, Block}});
         B.Files.resize(1);
       }},
      {"record ends inside a block",
       [&](TPackageBuilder& B)
       {
         // The block length is right here; it is the record that stops one byte before its block
         // does.
         B.PlainPayload = RawRecord(4 + BlockLength - 1, {{BlockLength, Block}});
         B.Files.resize(1);
       }},
      {"block length 0",
       [&](TPackageBuilder& B)
       {
         B.PlainPayload = RawRecord(4, {{0, ""}});
         B.Files.resize(1);
       }},
      {"block length negative",
       [&](TPackageBuilder& B)
       {
         B.PlainPayload = RawRecord(4 + BlockLength, {{-BlockLength, Block}});
         B.Files.resize(1);
       }},
      {"block length 65537",
       [&](TPackageBuilder& B)
       {
         B.PlainPayload = RawRecord(4 + 65537, {{65537, std::string(65537, 'b')}});
         B.Files.resize(1);
       }},
      {"block past the payload",
       [&](TPackageBuilder& B)
       {
         // 60000 is below the 65536 limit for a block, so the length is plausible until it is
         // compared with the bytes that are left.
         B.PlainPayload = RawRecord(4 + 60000, {{60000, Block}});
         B.Files.resize(1);
       }},
      {"block not zlib",
       [&](TPackageBuilder& B)
       {
         B.PlainPayload = RawRecord(4 + 5, {{5, "junk!"}});
         B.Files.resize(1);
       }},
      {"zlib bomb past 524288 bytes",
       [&](TPackageBuilder& B)
       {
         // The compressed block is far below 65536 bytes and its lengths are true, so the refusal
         // has to come from counting the output: 524289 zeros are one byte too many.
         B.PlainPayload = RawRecord(4 + int32_t(Bomb.size()), {{int32_t(Bomb.size()), Bomb}});
         B.Files.resize(1);
       }},
  };
  for (const TLieCase& Case : Cases)
  {
    TPackageBuilder Builder;
    Case.Change(Builder);
    EXPECT_EQ(Read(Builder.Build()), upMalformed) << Case.Name;
    EXPECT_FALSE(std::filesystem::exists(Target)) << Case.Name;
    EXPECT_EQ(FolderNames(Folder.Path()), std::vector<std::string>{}) << Case.Name;
  }
  // Nothing reached the folders above the target either.
  EXPECT_FALSE(std::filesystem::exists(Folder.Path().parent_path() / "etc"));
}

TEST_F(UpdatePackage, AManifestOf65536BytesIsAcceptedAnd65537Refused)
{
  TPackageBuilder Builder;
  // The payload is made once and used for both the manifest and the package, since the checksum
  // line has to describe these exact bytes. It does not cover the manifest block, so padding that
  // block leaves it valid.
  const std::string Payload = test::EncryptECB(Builder.Key, Builder.Plain());
  std::string Block = test::Deflate(Builder.ManifestText(Payload));
  // Bytes after the zlib stream are not read by the inflater.
  Block.resize(65536, '\0');
  EXPECT_EQ(Read(TPackageBuilder::Assemble(Builder.Magic, Block, Payload)), upAllWritten);
  // One more zero makes 65537 bytes. Assemble writes both length fields anew, so the limit is all
  // that differs from the accepted package.
  Block.push_back('\0');
  EXPECT_EQ(Read(TPackageBuilder::Assemble(Builder.Magic, Block, Payload)), upMalformed);
}

TEST_F(UpdatePackage, ChecksumTextsEndBeforeTheDigestsFirstZeroByte)
{
  const std::string Full = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14";
  EXPECT_EQ(UpdateChecksumText(Full), "0102030405060708090a0b0c0d0e0f1011121314");
  // The lengths are passed explicitly because a string made from a plain literal would end at the
  // zero byte. Of the 20 digest bytes only ab and cd come before the zero, which gives "abcd".
  EXPECT_EQ(UpdateChecksumText(std::string("\xab\xcd\x00\x01", 4) + std::string(16, '\x01')), "abcd");
  EXPECT_EQ(UpdateChecksumText(std::string("\x00\x01", 2) + std::string(18, '\x01')), "");
}

TEST_F(UpdatePackage, APayloadWhoseDigestStartsWithZeroCarriesAnEmptyChecksum)
{
  TPackageBuilder Builder;
  // About one digest in 256 starts with a zero byte, so a few hundred changed contents normally
  // suffice. The limit only keeps a broken digest helper from looping forever.
  for (int32_t Tries = 0;; ++Tries)
  {
    ASSERT_LT(Tries, 20000);
    Builder.Files[1].Content = "#!/bin/sh\n# " + std::to_string(Tries) + "\n";
    if (test::Digest(EVP_sha1(), test::EncryptECB(Builder.Key, Builder.Plain()))[0] == '\0')
      break;
  }
  const std::string Payload = test::EncryptECB(Builder.Key, Builder.Plain());
  // The newline in the searched text proves that nothing follows the equals sign.
  EXPECT_NE(Builder.ManifestText(Payload).find("checksum=\n"), std::string::npos);
  EXPECT_EQ(Read(Builder.Build()), upAllWritten);
}

TEST_F(UpdatePackage, MinimumVersionsArePaddedWithZerosAndComparedByteByByte)
{
  struct TCase
  {
    const char* Minimum;
    const char* Firmware;
    bool Refused;
  };
  // The first byte settles several cases: "5" is above the "4" of 40301 and refuses, but below the
  // "u" of "unknown" and passes. Equal versions pass too, so 40301 installs on 40301 while 40302
  // does not.
  for (const TCase& Case : std::vector<TCase>{{"5", "40301", true},
                                              {"4", "40301", false},
                                              {"40301", "40301", false},
                                              {"40302", "40301", true},
                                              {"0", "40301", false},
                                              {"0", "", false},
                                              {"", "40301", false},
                                              {"5", "unknown", false}})
    EXPECT_EQ(UpdateNeedsNewerFirmware(Case.Minimum, Case.Firmware), Case.Refused)
        << Case.Minimum << " on " << Case.Firmware;

  TPackageBuilder Builder;
  Builder.Lines = {"MinVersion=5"};
  EXPECT_EQ(Read(Builder.Build()), upTooNew);
  // With no lines at all there is no MinVersion, and the package installs.
  Builder.Lines = {};
  EXPECT_EQ(Read(Builder.Build()), upAllWritten);
}

TEST_F(UpdatePackage, TheTargetIsReplacedWholeAndStaysUntouchedWhenALaterFileFails)
{
  std::filesystem::create_directories(Target);
  // A file that no package contains shows whether the folder is replaced or merely written into.
  std::ofstream(Target + "/stale.bin") << "from an earlier package";
  TPackageBuilder Builder;
  ASSERT_EQ(Read(Builder.Build()), upAllWritten);
  EXPECT_EQ(FolderNames(Target), (std::vector<std::string>{"install.sh", "rootfs.img"}));

  // The first file unpacks, the second has a broken block: the target keeps
  // the earlier package.
  const auto Before = Written();
  // The checksum is computed over this payload and is right, so the failure appears only while
  // unpacking, after the first file has already been written.
  std::string Plain = test::FileRecord(Builder.Files[0]) + RawRecord(4 + 5, {{5, "junk!"}});
  Builder.PlainPayload = Plain;
  EXPECT_EQ(Read(Builder.Build()), upMalformed);
  EXPECT_EQ(Written(), Before);
  EXPECT_EQ(FolderNames(Folder.Path()), std::vector<std::string>{"localupdate"});
}

TEST_F(UpdatePackage, TheUnpackedTotalIsBounded)
{
  TPackageBuilder Builder;
  Builder.Files = {{"a", std::string(200000, 'a')}, {"b", std::string(200000, 'b')}};
  // Each file alone stays below this limit, so the refusal shows that the sizes are added up:
  // 200000 + 200000 is one above 399999. A total equal to the limit is accepted.
  Options.MaxUnpackedSize = 399999;
  EXPECT_EQ(Read(Builder.Build()), upMalformed);
  Options.MaxUnpackedSize = 400000;
  EXPECT_EQ(Read(Builder.Build()), upAllWritten);
}

class UpdatePackageSignature : public UpdatePackage
{
protected:
  // Makes Key the only trusted one, replacing what an earlier call set, and withdraws the
  // permission for unsigned packages that the base fixture gives.
  void Trust(EVP_PKEY* Key)
  {
    std::string Error;
    Keys = TUpdateSigningKeys::FromPEM(test::PublicKeyPEM(Key), &Error);
    EXPECT_EQ(Error, "");
    Options.TrustedKeys = &Keys;
    Options.AllowUnsigned = false;
  }

  // Options.TrustedKeys points at this member, which therefore has to live as long as the reads
  // that use it.
  TUpdateSigningKeys Keys;
};

TEST_F(UpdatePackageSignature, EveryKeyTypeSignsAndATamperedManifestOrPayloadIsRefused)
{
  for (const char* Type : {"ED25519", "EC", "RSA"})
  {
    const TEVPPKeyPtr Key = test::MakeSigningKey(Type);
    Trust(Key.get());
    TPackageBuilder Builder;
    Builder.SignWith = Key.get();
    EXPECT_EQ(Read(Builder.Build()), upAllWritten) << Type;

    // The manifest names another file; checksum and signature line are the
    // old ones.
    const std::string Payload = test::EncryptECB(Builder.Key, Builder.Plain());
    std::string Text = Builder.ManifestText(Payload);
    // Both texts are 16 characters long. The checksum covers the payload alone and still matches,
    // so it is the signature that no longer fits, and that is reported with the same result as a
    // wrong checksum.
    Text.replace(Text.find("File1=install.sh"), 16, "File1=install.sX");
    EXPECT_EQ(Read(TPackageBuilder::Assemble(Builder.Magic, test::Deflate(Text), Payload)),
              upChecksumMismatch)
        << Type;
    // The same manifest in the other format.
    EXPECT_EQ(
        Read(TPackageBuilder::Assemble("VUPDATE1", test::Deflate(Builder.ManifestText(Payload)), Payload)),
        upChecksumMismatch)
        << Type;
  }
}

TEST_F(UpdatePackageSignature, UnsignedOrUncheckablePackagesNeedTheAdministratorsConfirmation)
{
  const TEVPPKeyPtr Trusted = test::MakeSigningKey();
  const TEVPPKeyPtr Stranger = test::MakeSigningKey();
  Trust(Trusted.get());
  TPackageBuilder Builder;
  // No signature and a wrong signature are told apart: the first gives upNotSigned, which
  // AllowUnsigned can lift, the second gives upChecksumMismatch, which it cannot.
  EXPECT_EQ(Read(Builder.Build()), upNotSigned);
  Builder.SignWith = Stranger.get();
  EXPECT_EQ(Read(Builder.Build()), upChecksumMismatch);
  Options.AllowUnsigned = true;
  // A signature of an unknown key stays refused even so.
  EXPECT_EQ(Read(Builder.Build()), upChecksumMismatch);
  EXPECT_FALSE(Log.Contains("unsigned"));
  Builder.SignWith = nullptr;
  EXPECT_EQ(Read(Builder.Build()), upAllWritten);
  // Comparing the whole list shows that the refused reads above logged nothing and that the
  // accepted one logged a single warning.
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{
                {lsWarning, "Installing an unsigned update package, as confirmed by the administrator"}}));

  // Without any trusted key a signature cannot be checked.
  TUpdateSigningKeys None;
  Options.TrustedKeys = &None;
  Options.AllowUnsigned = false;
  Builder.SignWith = Trusted.get();
  EXPECT_EQ(Read(Builder.Build()), upNotSigned);
  // The two files come from the unsigned package accepted earlier; the refused read left them in
  // place.
  EXPECT_TRUE(Written().size() == 2);
}

// The package is unpacked in the pass that hashes it: one whose checksum is
// right but whose signature no trusted key made goes with its staging folder,
// and the target keeps the earlier package.
TEST_F(UpdatePackageSignature, ARefusedSignatureLeavesTheEarlierPackageAlone)
{
  const TEVPPKeyPtr Trusted = test::MakeSigningKey();
  const TEVPPKeyPtr Stranger = test::MakeSigningKey();
  Trust(Trusted.get());
  TPackageBuilder Builder;
  Builder.SignWith = Trusted.get();
  ASSERT_EQ(Read(Builder.Build()), upAllWritten);
  const auto Before = Written();
  // Build computes the checksum for the new content, so the signature is the only thing wrong with
  // this package.
  Builder.Files[0].Content = "an image nobody trusted signed";
  Builder.SignWith = Stranger.get();
  EXPECT_EQ(Read(Builder.Build()), upChecksumMismatch);
  EXPECT_EQ(Written(), Before);
  EXPECT_EQ(FolderNames(Folder.Path()), std::vector<std::string>{"localupdate"});
}

TEST(UpdateSigningKeys, KeysComeFromPEMFilesAndAMissingFileGivesNone)
{
  TTempFolder Folder;
  const TEVPPKeyPtr A = test::MakeSigningKey();
  const TEVPPKeyPtr B = test::MakeSigningKey("EC");
  // Two PEM blocks of different key types are simply joined, and both have to be found.
  Folder.WriteFile("keys.pem", test::PublicKeyPEM(A.get()) + test::PublicKeyPEM(B.get()));
  std::string Error;
  EXPECT_EQ(TUpdateSigningKeys::LoadFile(Folder.File("keys.pem"), &Error).Count(), 2u);
  EXPECT_EQ(Error, "");
  EXPECT_TRUE(TUpdateSigningKeys::LoadFile(Folder.File("missing.pem"), &Error).Empty());
  EXPECT_NE(Error, "");
  EXPECT_TRUE(TUpdateSigningKeys::FromPEM("not a key", &Error).Empty());
  // Error still held the text about the missing file, so the exact match shows that it is replaced
  // and not appended to.
  EXPECT_EQ(Error, "no public key found");
}

TEST(AESDecryptStream, DeliversAtMost65536BytesAPieceAndDecryptsAPartialLastBlock)
{
  const std::string Key(32, '\x11');
  std::string Plain(70000, '\0');
  // The pattern repeats only after 256 bytes, so neighbouring 16-byte blocks differ and a skipped
  // or repeated block would be seen.
  for (size_t I = 0; I < Plain.size(); ++I)
    Plain[I] = char(I * 7);
  std::string Cipher = test::EncryptECB(Key, Plain);
  ASSERT_EQ(Cipher.size(), 70000u);
  // 70000 bytes are 4375 whole blocks; at 69995 the last one keeps 11 of its 16 bytes.
  Cipher.resize(69995); // the last block is cut
  TMemoryStream Source(Cipher);
  std::array<uint8_t, AESKeySize> K;
  std::copy(Key.begin(), Key.end(), K.begin());
  TAESDecryptStream Stream(K, Source);
  std::string Out(100000, '\0');
  EXPECT_EQ(Stream.Read(Out.data(), 100000), 65536);
  EXPECT_EQ(Out.substr(0, 65536), Plain.substr(0, 65536));
  // A short read followed by a long one checks that the stream keeps its position inside a
  // decrypted piece. Together they return the 4459 bytes after the first 65536.
  EXPECT_EQ(Stream.Read(Out.data(), 3), 3);
  EXPECT_EQ(Stream.Read(Out.data() + 3, 100000), 69995 - 65536 - 3);
  // 4448 bytes are the 278 whole blocks of the second piece. The 11 bytes after them are counted
  // but not compared, since AES cannot recover plain text from part of a block.
  EXPECT_EQ(Out.substr(0, 4448), Plain.substr(65536, 4448));
  EXPECT_EQ(Stream.Read(Out.data(), 10), 0);
  // The stream only reads forward: writing and seeking both report -1.
  EXPECT_EQ(Stream.Write(Out.data(), 1), -1);
  EXPECT_EQ(Stream.Seek(0, soBeginning), -1);
}

} // namespace
} // namespace corvalin
