// The container of every configuration text that leaves memory: the
// configuration file, user backups, QoS backups, object backups and dumps. A
// text is labelled with an eight-character content identifier, encrypted
// under a password, carried as Base64 and guarded by a length field and a
// position-weighted checksum, so that a reader can tell a truncated, damaged,
// foreign, newer or wrongly decrypted blob apart. Without a password the same
// calls produce and accept plain UTF-8 text.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace corvalin
{

constexpr uint32_t BackupBlobMagic = 0x6B4C847A;
constexpr uint16_t BackupBlobVersion = 0x0100;
constexpr size_t BackupOuterHeaderSize = 14;
constexpr size_t BackupInnerHeaderSize = 19;
constexpr size_t BackupContentIdSize = 8;

// Result codes of decoding.
constexpr int32_t bbOK = 0;
constexpr int32_t bbInvalidFormat = -1;
constexpr int32_t bbBadLength = -2;
constexpr int32_t bbUnknownFormat = -3;
constexpr int32_t bbBadChecksum = -4;
constexpr int32_t bbBadPassword = -5;
constexpr int32_t bbNewerVersion = -6;
constexpr int32_t bbOtherProduct = -7;

// The fixed front part of the password of every backup a user downloads
// (whole configuration, QoS settings, single objects, SFTP dumps); the user's
// optional password follows it. A compatibility constant, not a secret: it
// is part of the file format (every device reads the files of every other
// one, and stored backups rely on it), so a file made without a password of
// its own is unprotected and the user interfaces say so. Kept here alone.
inline constexpr std::string_view BackupPassPhrasePrefix = "q8m5Zt61947y5rxcp806pwe517hs904mufd";

// The prefix followed by the user's password (empty for none).
std::string BackupPassPhrase(std::string_view UserPassword);

// The content id of a single object's backup: the eight upper-case hex digits
// of the hash of its kind (the class name without its first letter, upper
// case: "TUNNEL"), so a backup restores only into an object of its kind.
std::string ObjectBackupContentId(std::string_view Kind);

// The text the backup tools show for a result code; empty for 0 and unknown codes.
std::string BackupResultText(int32_t Code);

// The checksum of the outer header over the payload bytes.
uint32_t BackupChecksum(const std::string& Payload);

// The inner record: magic, version, text length, identifier length and the
// identifier cut to 8 characters and padded with blanks, then the text.
std::string BuildBackupHeader(const std::string& Text, const std::string& ContentId);

std::string EncryptBackupBlob(const std::string& Text, const std::string& Password,
                              const std::string& ContentId);

// A result code; Text is empty unless it is 0. An identifier that differs from
// ExpectedId is accepted when it is a product code compatible with
// OwnProductCode (never with an empty one); the overload without it uses the
// device's product code.
int32_t DecryptBackupBlob(const std::string& Blob, const std::string& Password, const std::string& ExpectedId,
                          std::string& Text, const std::string& OwnProductCode);
int32_t DecryptBackupBlob(const std::string& Blob, const std::string& Password, const std::string& ExpectedId,
                          std::string& Text);

// With a password the blob of the text's UTF-8 form, without one the UTF-8
// text itself.
std::string EncodeBackupString(const std::string& Text, const std::string& Password,
                               const std::string& ContentId);
int32_t DecodeBackupString(const std::string& Data, const std::string& Password,
                           const std::string& ExpectedId, std::string& Text);
// The same with the product code another label is checked against (empty:
// only ExpectedId is accepted).
int32_t DecodeBackupString(const std::string& Data, const std::string& Password,
                           const std::string& ExpectedId, std::string& Text,
                           const std::string& OwnProductCode);

void EncodeBackupStream(const std::string& Text, const std::string& Password, const std::string& ContentId,
                        std::ostream& Stream);
// Reads from the stream's position to its end.
int32_t DecodeBackupStream(std::istream& Stream, const std::string& Password, const std::string& ExpectedId,
                           std::string& Text);

} // namespace corvalin
