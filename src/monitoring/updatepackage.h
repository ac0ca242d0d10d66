// Reading an offline update package: the single file an administrator uploads
// to install firmware without the update server. ReadUpdatePackage checks the
// header, inflates the manifest, verifies the payload's SHA-1 (and its
// signature), lets the caller accept the package by its version and build
// date, refuses one that needs newer firmware than runs, decrypts the payload
// and writes every contained file into the target folder.
//
// Package, integers little-endian:
//   0   8  "VUPDATE1" or "VUPDATE2" (format version 1 or 2, told to the caller)
//   8   4  int32 total file size, equal to the real size
//   12  4  uint32 manifest length L <= 65536 and <= size - 16
//   16  L  manifest: a zlib stream of at most 524288 bytes of text, lines
//          name=value (names in any letter case, the first one wins):
//          Version, BuildDate, checksum (SHA-1 of the payload, see below),
//          MinVersion, Key (64 hex digits of the AES-256 key), Files (count),
//          File0, File1, ... (names), Signature (updatepackagesignature.h)
//   16+L   payload, AES-256 in ECB mode; decrypted, one record per file:
//          int32 record length R, then blocks (int32 length B <= 65536 and B
//          bytes of a zlib stream of at most 524288 bytes) filling R exactly
//
// Every byte of a package is untrusted: lengths are checked against the file
// and the buffers before anything is read into them, names must be plain names
// inside the folder, the unpacked total is bounded, and nothing reaches the
// target folder unless every file was complete (updatepackagestaging.h). The
// reader logs nothing but the administrator's confirmation of an unsigned
// package.
#pragma once

#include "foundation/datetime.h"
#include "foundation/streams.h"

#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TUpdateSigningKeys;

// The result byte. Callers treat every value but 0 as a refusal.
enum TUpdatePackageResult : uint8_t
{
  upAllWritten = 0,
  upMalformed = 1,        // malformed package, read, decoding or decompression failure, any exception
  upChecksumMismatch = 2, // the payload's SHA-1 differs, or its signature is not a trusted key's
  upRefused = 3,          // refused by the caller's callback
  upTooNew = 4,           // the running firmware is older than the package's MinVersion
  upNotSigned = 5,        // no signature a trusted key could check, and no confirmation
};

// Format version (1 or 2), version text, build date; true to go on.
using TUpdatePackageCallback = std::function<bool(int32_t, const std::string&, TDateTime)>;

struct TUpdatePackageOptions
{
  // The running firmware's version text, for MinVersion.
  std::string FirmwareVersion;
  // The public keys shipped in the image; none makes every package unsigned.
  const TUpdateSigningKeys* TrustedKeys = nullptr;
  // The administrator confirmed installing a package without a signature
  // (logged at Warning when it is used).
  bool AllowUnsigned = false;
  // Bound of all files' unpacked bytes together.
  int64_t MaxUnpackedSize = int64_t(4) << 30;
};

constexpr int32_t UpdateManifestLimit = 65536;
constexpr int32_t UpdateInflatedLimit = 524288;
constexpr int32_t UpdateBlockLimit = 65536;
constexpr int32_t UpdateMaxFiles = 4096;

// The package from Source (read from its start) into TargetFolder, which the
// unpacked files replace as a whole.
TUpdatePackageResult ReadUpdatePackage(TStream& Source, const std::string& TargetFolder,
                                       const TUpdatePackageCallback& Callback,
                                       const TUpdatePackageOptions& Options);

// The checksum text of a SHA-1 digest as packages carry it: the digest's
// bytes up to (not including) its first zero byte, two lower-case hexadecimal
// digits each.
std::string UpdateChecksumText(const std::string& Digest);

// True when a package asking for MinVersion refuses to install on Firmware:
// MinVersion, unless it is "0", is padded with "0" to Firmware's length and
// compared byte by byte.
bool UpdateNeedsNewerFirmware(std::string MinVersion, const std::string& Firmware);

} // namespace corvalin
