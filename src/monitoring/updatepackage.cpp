#include "monitoring/updatepackage.h"

#include "foundation/base64.h"
#include "foundation/datetimetext.h"
#include "foundation/decimaltext.h"
#include "foundation/evpalgorithms.h"
#include "foundation/hextext.h"
#include "foundation/log.h"
#include "foundation/tokens.h"
#include "monitoring/updatepackageaes.h"
#include "monitoring/updatepackagesignature.h"
#include "monitoring/updatepackagestaging.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace corvalin
{

namespace
{

constexpr int32_t HashPiece = 65536;

int32_t LoadInt32LE(const uint8_t* P)
{
  return static_cast<int32_t>(uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 |
                              uint32_t(P[3]) << 24);
}

// False when the stream ends before 4 bytes.
bool ReadInt32(TStream& Source, int32_t& Value)
{
  uint8_t Bytes[4];
  if (Source.Read(Bytes, 4) != 4)
    return false;
  Value = LoadInt32LE(Bytes);
  return true;
}

std::string UpperASCII(std::string Text)
{
  for (char& C : Text)
    if (C >= 'a' && C <= 'z')
      C = char(C - 'a' + 'A');
  return Text;
}

// The manifest's name=value lines; the first line of a name wins.
class TManifest
{
public:
  // False for text that is no manifest (a NUL byte).
  bool Decode(const uint8_t* Data, size_t Size)
  {
    if (std::memchr(Data, 0, Size) != nullptr)
      return false;
    for (std::string& Line : SplitTextLines(std::string(reinterpret_cast<const char*>(Data), Size)))
    {
      const size_t Equals = Line.find('=');
      if (Equals != std::string::npos)
        FValues.emplace(UpperASCII(Line.substr(0, Equals)), Line.substr(Equals + 1));
      FLines.push_back(std::move(Line));
    }
    return true;
  }

  bool Has(const std::string& Name) const { return FValues.count(UpperASCII(Name)) != 0; }
  std::string Value(const std::string& Name) const
  {
    const auto Found = FValues.find(UpperASCII(Name));
    return Found == FValues.end() ? std::string() : Found->second;
  }
  const std::vector<std::string>& Lines() const { return FLines; }

private:
  std::map<std::string, std::string> FValues; // emplace keeps the first
  std::vector<std::string> FLines;
};

using TDigestContext = TEVPMDCtxPtr;

TDigestContext StartDigest(const EVP_MD* Digest)
{
  TDigestContext Context = NewEVPMDCtx();
  if (EVP_DigestInit_ex2(Context.get(), Digest, nullptr) != 1)
    throw EStreamError("Digest failed");
  return Context;
}

std::string FinishDigest(EVP_MD_CTX* Context)
{
  unsigned char Bytes[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  if (EVP_DigestFinal_ex(Context, Bytes, &Size) != 1)
    throw EStreamError("Digest failed");
  return std::string(reinterpret_cast<const char*>(Bytes), Size);
}

// Reads Source and hashes every byte that passes (SHA-1, and SHA-256 when a
// signature needs it), so the payload is hashed in the same pass that
// decrypts it.
class THashingStream final : public TStream
{
public:
  THashingStream(TStream& Source, bool WithSHA256)
      : FSource(Source), FSHA1(StartDigest(EVPDigestSHA1())),
        FSHA256(WithSHA256 ? StartDigest(EVPDigestSHA256()) : nullptr)
  {
  }

  int64_t Read(void* Buffer, int64_t Count) override
  {
    const int64_t N = FSource.Read(Buffer, Count);
    if (N > 0 && (EVP_DigestUpdate(FSHA1.get(), Buffer, size_t(N)) != 1 ||
                  (FSHA256 && EVP_DigestUpdate(FSHA256.get(), Buffer, size_t(N)) != 1)))
      throw EStreamError("Digest failed");
    return N;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t, TSeekOrigin) override { return -1; }

  // Reads and hashes the rest of the source; then the digests (SHA-256 is
  // empty when it was not asked for).
  void Finish(std::string& SHA1, std::string& SHA256)
  {
    auto Piece = std::make_unique<std::array<uint8_t, HashPiece>>();
    while (Read(Piece->data(), HashPiece) > 0)
    {
    }
    SHA1 = FinishDigest(FSHA1.get());
    SHA256 = FSHA256 ? FinishDigest(FSHA256.get()) : std::string();
  }

private:
  TStream& FSource;
  TDigestContext FSHA1;
  TDigestContext FSHA256;
};

bool ParseKey(const std::string& Text, std::array<uint8_t, AESKeySize>& Key)
{
  if (Text.size() != 2 * AESKeySize)
    return false;
  for (size_t I = 0; I < AESKeySize; ++I)
  {
    const int High = HexDigitValue(Text[2 * I]);
    const int Low = HexDigitValue(Text[2 * I + 1]);
    if (High < 0 || Low < 0)
      return false;
    Key[I] = uint8_t(High << 4 | Low);
  }
  return true;
}

// A decimal count from 1 to UpdateMaxFiles, else -1.
int32_t ParseFileCount(const std::string& Text)
{
  uint32_t Value = 0;
  return Text.size() <= 5 && ParseDecimalText(Text, UpdateMaxFiles, Value) && Value >= 1 ? int32_t(Value)
                                                                                         : -1;
}

// Whether the manifest's signature is checked against trusted keys (which
// needs the payload's SHA-256).
bool SignatureChecked(const TManifest& Manifest, const TUpdatePackageOptions& Options)
{
  return Manifest.Has("Signature") && Options.TrustedKeys && !Options.TrustedKeys->Empty();
}

// The verdict on the package's origin.
TUpdatePackageResult CheckSignature(const TManifest& Manifest, const std::string& Magic,
                                    const std::string& PayloadSHA256, const TUpdatePackageOptions& Options)
{
  const bool Signed = Manifest.Has("Signature");
  if (SignatureChecked(Manifest, Options))
  {
    const std::string Signature = Base64DecodeStr(Manifest.Value("Signature"));
    if (!Signature.empty() && Options.TrustedKeys->Verify(
                                  UpdateSignatureMessage(Magic, Manifest.Lines(), PayloadSHA256), Signature))
      return upAllWritten;
    return upChecksumMismatch;
  }
  if (!Options.AllowUnsigned)
    return upNotSigned;
  Log(lsWarning, Signed ? "Installing an update package whose signature cannot be checked (no trusted keys), "
                          "as confirmed by the administrator"
                        : "Installing an unsigned update package, as confirmed by the administrator");
  return upAllWritten;
}

// One zlib state for every block of a package (uncompress would make and
// free one per block), with the buffers of a block and its inflated bytes.
class TUnpackBuffers
{
public:
  TUnpackBuffers()
  {
    if (inflateInit(&FStream) != Z_OK)
      throw EStreamError("zlib set-up failed");
  }
  ~TUnpackBuffers() { inflateEnd(&FStream); }
  TUnpackBuffers(const TUnpackBuffers&) = delete;
  TUnpackBuffers& operator=(const TUnpackBuffers&) = delete;

  // One whole zlib stream of Size bytes of Block into Inflated, as
  // uncompress takes it (bytes after its end are ignored); its size, or -1.
  int64_t Inflate(int32_t Size)
  {
    if (inflateReset(&FStream) != Z_OK)
      return -1;
    FStream.next_in = Block.data();
    FStream.avail_in = uInt(Size);
    FStream.next_out = Inflated.data();
    FStream.avail_out = uInt(Inflated.size());
    if (inflate(&FStream, Z_FINISH) != Z_STREAM_END)
      return -1;
    return int64_t(Inflated.size() - FStream.avail_out);
  }

  std::array<uint8_t, UpdateBlockLimit> Block;
  std::array<uint8_t, UpdateInflatedLimit> Inflated;

private:
  z_stream FStream{};
};

// The manifest's file names, when every one of the Files is plain.
bool PackageFileNames(const TManifest& Manifest, int32_t Files, std::vector<std::string>& Names)
{
  Names.clear();
  for (int32_t N = 0; N < Files; ++N)
  {
    Names.push_back(Manifest.Value("File" + std::to_string(N)));
    if (!IsPlainPackageFileName(Names.back()))
      return false;
  }
  return Files >= 0;
}

// The file records of the decrypted Payload into Staging, not committed.
TUpdatePackageResult UnpackInto(TUpdateStagingFolder& Staging, TStream& Payload,
                                const std::vector<std::string>& Names, const TUpdatePackageOptions& Options)
{
  auto Buffers = std::make_unique<TUnpackBuffers>();
  int64_t Unpacked = 0;
  for (const std::string& Name : Names)
  {
    int32_t Record = 0;
    if (!ReadInt32(Payload, Record) || Record <= 0)
      return upMalformed;
    TFileStream File = Staging.CreateFile(Name);
    while (Record > 0)
    {
      int32_t Block = 0;
      if (Record < 4 || !ReadInt32(Payload, Block))
        return upMalformed;
      Record -= 4;
      if (Block <= 0 || Block > UpdateBlockLimit || Block > Record ||
          Payload.Read(Buffers->Block.data(), Block) != Block)
        return upMalformed;
      Record -= Block;
      const int64_t Length = Buffers->Inflate(Block);
      if (Length < 0 || Length > Options.MaxUnpackedSize - Unpacked)
        return upMalformed;
      Unpacked += Length;
      File.WriteBuffer(Buffers->Inflated.data(), Length);
      Staging.Written(File, Length);
    }
    Staging.FinishFile(File);
  }
  return upAllWritten;
}

// The manifest's verdict on its contents: the firmware it needs, its key and
// file names (Key and Names filled on the way).
TUpdatePackageResult CheckContents(const TManifest& Manifest, const TUpdatePackageOptions& Options,
                                   std::array<uint8_t, AESKeySize>& Key, std::vector<std::string>& Names)
{
  const std::string MinVersion = Manifest.Has("MinVersion") ? Manifest.Value("MinVersion") : "0";
  if (UpdateNeedsNewerFirmware(MinVersion, Options.FirmwareVersion))
    return upTooNew;
  if (!ParseKey(Manifest.Value("Key"), Key) ||
      !PackageFileNames(Manifest, ParseFileCount(Manifest.Value("Files")), Names))
    return upMalformed;
  return upAllWritten;
}

// What the package itself is worth, in the order the checks are made: the
// checksum, the origin, the firmware it needs, its key and file names.
TUpdatePackageResult CheckPackage(const TManifest& Manifest, const std::string& Magic,
                                  const std::string& SHA1, const std::string& SHA256,
                                  const TUpdatePackageOptions& Options)
{
  if (!Manifest.Has("checksum") || Manifest.Value("checksum") != UpdateChecksumText(SHA1))
    return upChecksumMismatch;
  if (const TUpdatePackageResult Origin = CheckSignature(Manifest, Magic, SHA256, Options);
      Origin != upAllWritten)
    return Origin;
  std::array<uint8_t, AESKeySize> Key{};
  std::vector<std::string> Names;
  return CheckContents(Manifest, Options, Key, Names);
}

// Whether every check but the checksum and the signature itself passes,
// which the manifest alone tells.
bool PassesWithoutPayload(const TManifest& Manifest, bool CheckSigned, const TUpdatePackageOptions& Options,
                          std::array<uint8_t, AESKeySize>& Key, std::vector<std::string>& Names)
{
  return Manifest.Has("checksum") && (CheckSigned || Options.AllowUnsigned) &&
         CheckContents(Manifest, Options, Key, Names) == upAllWritten;
}

TUpdatePackageResult ReadPackage(TStream& Source, const std::string& TargetFolder,
                                 const TUpdatePackageCallback& Callback, const TUpdatePackageOptions& Options)
{
  uint8_t Header[16];
  const int64_t Size = Source.Size();
  if (Source.Seek(0, soBeginning) != 0 || Source.Read(Header, 16) != 16)
    return upMalformed;
  const std::string Magic(reinterpret_cast<const char*>(Header), 8);
  if ((Magic != "VUPDATE1" && Magic != "VUPDATE2") || LoadInt32LE(Header + 8) != Size)
    return upMalformed;
  const int32_t FormatVersion = Magic == "VUPDATE2" ? 2 : 1;
  const uint32_t ManifestLength = uint32_t(LoadInt32LE(Header + 12));
  if (int64_t(ManifestLength) > Size - 16 || ManifestLength > uint32_t(UpdateManifestLimit))
    return upMalformed;

  auto Buffers = std::make_unique<TUnpackBuffers>();
  if (Source.Read(Buffers->Block.data(), ManifestLength) != int64_t(ManifestLength))
    return upMalformed;
  const int64_t ManifestSize = Buffers->Inflate(int32_t(ManifestLength));
  TManifest Manifest;
  if (ManifestSize < 0 || !Manifest.Decode(Buffers->Inflated.data(), size_t(ManifestSize)))
    return upMalformed;
  Buffers.reset();

  std::string Version = Manifest.Value("Version");
  if (Version.empty())
    Version = "1.0";
  const TDateTime BuildDate = ParseDateTimeLoose(Manifest.Value("BuildDate"));
  if (Callback && !Callback(FormatVersion, Version, BuildDate))
    return upRefused;

  const int64_t PayloadOffset = 16 + int64_t(ManifestLength);
  if (Source.Seek(PayloadOffset, soBeginning) != PayloadOffset)
    return upMalformed;
  // SHA-256 serves only a signature that is checked.
  const bool CheckSigned = SignatureChecked(Manifest, Options);
  THashingStream Payload(Source, CheckSigned);
  std::string SHA1, SHA256;
  std::array<uint8_t, AESKeySize> Key{};
  std::vector<std::string> Names;
  if (!PassesWithoutPayload(Manifest, CheckSigned, Options, Key, Names))
  {
    // Refused whatever the payload holds; the digests say which refusal.
    Payload.Finish(SHA1, SHA256);
    return CheckPackage(Manifest, Magic, SHA1, SHA256, Options);
  }

  // One pass decrypts, hashes and unpacks into the staging folder; only a
  // package whose digests check out is put in place, any other goes with
  // its staging folder.
  std::optional<TUpdateStagingFolder> Staging;
  TUpdatePackageResult Unpacked = upMalformed;
  try
  {
    Staging.emplace(TargetFolder);
    TAESDecryptStream Plain(Key, Payload);
    Unpacked = UnpackInto(*Staging, Plain, Names, Options);
  }
  catch (const std::exception&)
  {
    Unpacked = upMalformed;
  }
  Payload.Finish(SHA1, SHA256);
  if (const TUpdatePackageResult Verdict = CheckPackage(Manifest, Magic, SHA1, SHA256, Options);
      Verdict != upAllWritten)
    return Verdict;
  if (Unpacked != upAllWritten)
    return Unpacked;
  Staging->Commit();
  return upAllWritten;
}

} // namespace

std::string UpdateChecksumText(const std::string& Digest)
{
  const size_t Zero = Digest.find('\0');
  return StringToHex(Zero == std::string::npos ? Digest : Digest.substr(0, Zero));
}

bool UpdateNeedsNewerFirmware(std::string MinVersion, const std::string& Firmware)
{
  if (MinVersion == "0")
    return false;
  if (MinVersion.size() < Firmware.size())
    MinVersion.append(Firmware.size() - MinVersion.size(), '0');
  return MinVersion.compare(Firmware) > 0;
}

TUpdatePackageResult ReadUpdatePackage(TStream& Source, const std::string& TargetFolder,
                                       const TUpdatePackageCallback& Callback,
                                       const TUpdatePackageOptions& Options)
{
  try
  {
    return ReadPackage(Source, TargetFolder, Callback, Options);
  }
  catch (const std::exception&)
  {
    return upMalformed;
  }
}

} // namespace corvalin
