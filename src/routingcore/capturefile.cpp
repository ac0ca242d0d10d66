/*
 * Drains a capture listener into a size-limited pcap file. Create checks the name, opens the file
 * and writes the file header; after that TCaptureRecorder::Pump pops copies, Keep filters them and
 * WriteRecord appends them. Once the limit or a failed write sets FFull it stays set, and through
 * Done it makes Keep skip later copies, while Pump goes on handing them back to the listener.
 */
#include "routingcore/capturefile.h"

#include "routingcore/capturetext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

// Shifting fixes the byte order whatever the host's is: 0xA1B2C3D4 goes out as D4 C3 B2 A1.
void PutLE32(uint8_t* Out, uint32_t Value)
{
  for (int i = 0; i < 4; ++i)
    Out[i] = uint8_t(Value >> (8 * i));
}

void PutLE16(uint8_t* Out, uint16_t Value)
{
  Out[0] = uint8_t(Value);
  Out[1] = uint8_t(Value >> 8);
}

bool NameCharacter(char C)
{
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' || C == '_' ||
         C == '-';
}

} // namespace

void EncodePcapFileHeader(uint8_t* Out, uint32_t SnapLength)
{
  PutLE32(Out, 0xA1B2C3D4u);
  PutLE16(Out + 4, 2);
  PutLE16(Out + 6, 4);
  PutLE32(Out + 8, 0);
  PutLE32(Out + 12, 0);
  PutLE32(Out + 16, SnapLength);
  PutLE32(Out + 20, PcapLinkTypeRaw);
}

// A time stamp of 1500000 us is split into 1 s and 500000 us.
void EncodePcapRecordHeader(uint8_t* Out, uint64_t TimestampUs, uint32_t Included, uint32_t Original)
{
  PutLE32(Out, uint32_t(TimestampUs / 1000000));
  PutLE32(Out + 4, uint32_t(TimestampUs % 1000000));
  PutLE32(Out + 8, Included);
  PutLE32(Out + 12, Original);
}

bool IsValidCaptureFileName(std::string_view Name)
{
  constexpr std::string_view Suffix = ".pcap";
  // The size test must stay first, since front() on an empty name is undefined; being strict, it
  // also refuses a bare ".pcap".
  return Name.size() > Suffix.size() && Name.size() <= MaxCaptureFileName && Name.front() != '.' &&
         Name.ends_with(Suffix) && std::all_of(Name.begin(), Name.end(), NameCharacter);
}

std::unique_ptr<TCaptureFile> TCaptureFile::Create(const std::string& Folder, const std::string& Name,
                                                   uint32_t SnapLength, uint64_t MaxBytes, std::string& Error)
{
  if (!IsValidCaptureFileName(Name))
  {
    Error = "Invalid capture file name";
    return nullptr;
  }
  // A folder that already exists is fine; EEXIST also covers a plain file of that name, which
  // O_DIRECTORY refuses below.
  if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST)
  {
    Error = "Cannot create the capture folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // The folder itself must not be a link planted to lead elsewhere.
  TUniqueDescriptor folder(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.Valid())
  {
    Error = "Cannot open the capture folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Opened relative to the folder's descriptor, so the file lands in the folder just checked even
  // if its path is swapped meanwhile. An existing file of the same name is emptied.
  TUniqueDescriptor file(
      ::openat(folder.Get(), Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid())
  {
    Error = "Cannot create the capture file: " + std::string(std::strerror(errno));
    return nullptr;
  }
  const uint32_t snap = SnapLength == 0 || SnapLength > PcapMaxSnapLength ? PcapMaxSnapLength : SnapLength;
  const uint64_t limit = MaxBytes == 0 ? TCaptureSettings::DefaultMaxFileBytes : MaxBytes;
  std::unique_ptr<TCaptureFile> capture(new TCaptureFile(std::move(file), snap, limit));
  uint8_t header[PcapFileHeaderBytes];
  EncodePcapFileHeader(header, snap);
  if (!capture->WriteAll(header, sizeof(header)))
  {
    Error = "Cannot write the capture file: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // WriteAll does not count, so the header is added here; it uses up part of the size limit.
  capture->FBytes = sizeof(header);
  return capture;
}

TCaptureFile::TCaptureFile(TUniqueDescriptor File, uint32_t SnapLength, uint64_t MaxBytes)
    : FFile(std::move(File)), FSnapLength(SnapLength), FMaxBytes(MaxBytes)
{
}

bool TCaptureFile::WriteAll(const uint8_t* Data, size_t Length)
{
  // write may take only part of the data, so the loop goes on from where it stopped; an
  // interrupted call is repeated, and a result of 0 counts as failure rather than looping forever.
  while (Length > 0)
  {
    const ssize_t written = ::write(FFile.Get(), Data, Length);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    Data += written;
    Length -= size_t(written);
  }
  return true;
}

bool TCaptureFile::WriteRecord(uint64_t TimestampUs, const uint8_t* Data, uint32_t Length)
{
  if (FFull)
    return false;
  const uint32_t kept = std::min(Length, FSnapLength);
  // Both headers count: with a limit of 100, a first packet of 60 bytes just fits (24 + 16 + 60),
  // while one of 61 marks the file full.
  if (FBytes + PcapRecordHeaderBytes + kept > FMaxBytes)
  {
    FFull = true;
    return false;
  }
  uint8_t header[PcapRecordHeaderBytes];
  // A 1500-byte packet with snap length 96 is recorded as 96 bytes kept, 1500 original.
  EncodePcapRecordHeader(header, TimestampUs, kept, Length);
  // A record cut short by a failed write would spoil every record after it.
  if (!WriteAll(header, sizeof(header)) || !WriteAll(Data, kept))
  {
    FFull = true;
    return false;
  }
  // Counted only after both writes succeeded, so the totals cover whole records.
  FBytes += PcapRecordHeaderBytes + kept;
  ++FRecords;
  return true;
}

TCaptureRecorder::TCaptureRecorder(TCaptureListener& Listener, TCaptureFile& File, uint64_t StartUs)
    : FListener(Listener), FFile(File), FStartUs(StartUs),
      FMaxRecords(Listener.Settings().MaxPackets == 0 ? TCaptureSettings::DefaultMaxPackets
                                                      : Listener.Settings().MaxPackets)
{
}

bool TCaptureRecorder::Done() const
{
  return FFile.Full() || FFile.Records() >= FMaxRecords;
}

void TCaptureRecorder::Keep(const TPacketBuffer& Copy)
{
  if (Done() || Copy.L3 == nullptr || !CaptureFilterMatches(FListener.Settings(), Copy.Hash))
  {
    ++FSkipped;
    return;
  }
  const uint32_t length = std::min(Copy.Size, Copy.RoomFrom(Copy.L3));
  // ArrivalTime counts milliseconds from the start: with FStartUs 5000000, an arrival at 250 is
  // stamped 5250000.
  if (!FFile.WriteRecord(FStartUs + Copy.ArrivalTime * 1000, Copy.L3, length))
    ++FSkipped;
}

int32_t TCaptureRecorder::Pump(uint32_t TimeoutMs)
{
  const uint32_t before = FFile.Records();
  uint32_t wait = TimeoutMs;
  // At most one queue's worth per call, so that a steady stream of copies
  // still lets the caller look at its stop request.
  for (uint32_t taken = 0; taken < TCaptureSettings::MaxPendingLimit; ++taken)
  {
    TPacketBuffer* copy = FListener.PopCaptured(wait);
    if (copy == nullptr)
      break;
    Keep(*copy);
    // Handed back whether kept or skipped; the copy must not be touched after this.
    FListener.ReturnPacket(copy);
    // Only the first pop may wait; later ones return at once when the queue is empty.
    wait = 0;
  }
  // 0 can mean a timeout or that each copy taken was skipped.
  return int32_t(FFile.Records() - before);
}

} // namespace corvalin
