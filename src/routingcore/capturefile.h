// Capture files: packets a capture listener copied, kept in the classic pcap
// format (little-endian, microsecond time stamps, link type 101: raw IP) for download by the capture tool.
//
// Files go only into the one capture folder the daemon owns; a name is a
// plain file name of letters, digits, '.', '_' and '-' that ends in ".pcap"
// (no path, no leading dot), so nothing that arrives with a request can steer
// where the daemon writes. The final name is opened without following a
// link, with mode 0600. Every file has a size limit: a record that would pass
// it is not written and the file counts as full.
//
// Capture thread only; no routing core code calls any of this.
#pragma once

#include "foundation/uniquedescriptor.h"
#include "routingcore/packetcapturer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

inline constexpr const char* DefaultCaptureFolder = "/tmp/corvalin-capture";
inline constexpr uint32_t PcapLinkTypeRaw = 101;
inline constexpr uint32_t PcapFileHeaderBytes = 24;
inline constexpr uint32_t PcapRecordHeaderBytes = 16;
inline constexpr uint32_t PcapMaxSnapLength = 65535;
inline constexpr size_t MaxCaptureFileName = 64;

// The 24-byte file header: magic a1b2c3d4, version 2.4, zone 0, accuracy 0,
// snap length, link type 101.
void EncodePcapFileHeader(uint8_t* Out, uint32_t SnapLength);
// The 16-byte record header: seconds, microseconds, bytes kept, bytes seen.
void EncodePcapRecordHeader(uint8_t* Out, uint64_t TimestampUs, uint32_t Included, uint32_t Original);
bool IsValidCaptureFileName(std::string_view Name);

class TCaptureFile
{
public:
  // Null, with Error set, when the name is refused or the file cannot be
  // made. SnapLength 0 or above 65535 becomes 65535; MaxBytes 0 the default.
  static std::unique_ptr<TCaptureFile> Create(const std::string& Folder, const std::string& Name,
                                              uint32_t SnapLength, uint64_t MaxBytes, std::string& Error);

  // One packet of Length bytes, cut to the snap length; false (nothing
  // written) when the file would pass its limit or the write failed.
  bool WriteRecord(uint64_t TimestampUs, const uint8_t* Data, uint32_t Length);
  uint64_t Bytes() const { return FBytes; }
  uint32_t Records() const { return FRecords; }
  bool Full() const { return FFull; }

private:
  TCaptureFile(TUniqueDescriptor File, uint32_t SnapLength, uint64_t MaxBytes);
  bool WriteAll(const uint8_t* Data, size_t Length);

  TUniqueDescriptor FFile;
  uint32_t FSnapLength;
  uint64_t FMaxBytes;
  uint64_t FBytes = 0;
  uint32_t FRecords = 0;
  bool FFull = false;
};

// The capture tool's loop body: takes the listener's copies, keeps those its
// filter admits in the file, and hands every copy back.
class TCaptureRecorder
{
public:
  // StartUs: wall-clock microseconds at the listener's creation; the copies'
  // time stamps count from there.
  TCaptureRecorder(TCaptureListener& Listener, TCaptureFile& File, uint64_t StartUs);

  // Waits up to TimeoutMs for the first copy, then takes what is queued.
  // Returns the records written in this call.
  int32_t Pump(uint32_t TimeoutMs);
  // MaxPackets records kept or the file is full.
  bool Done() const;
  uint64_t Skipped() const { return FSkipped; }

private:
  void Keep(const TPacketBuffer& Copy);

  TCaptureListener& FListener;
  TCaptureFile& FFile;
  uint64_t FStartUs;
  uint32_t FMaxRecords;
  uint64_t FSkipped = 0;
};

} // namespace corvalin
