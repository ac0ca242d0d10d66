// Rebuilding a firmware image from its base and an IMGDIFF file, as a stream
// of the new image's bytes. The diff names, record by record, how many bytes
// to form by adding diff bytes to base bytes, how many to take from its extra
// section, and how far to move in the base afterwards. Base bytes outside the
// base count as zeros, so a record may reach before or past it; every length
// is checked against the new image's size before a byte is produced.
//
// IMGDIFF file, integers little-endian:
//   0  7  "IMGDIFF"            7  1  not examined
//   8  8  new image size       16 8  control decoded, 24 8 control stored
//   32 8  diff decoded, 40 8 diff stored, 48 8 extra decoded, 56 8 extra stored
//   64    control, diff and extra sections, each a block stream
//         (imagediffdecompression.h); control records are three int64: add
//         length x, copy length y, seek delta z.
//
// States of Read: 0 read the next control record, 1 add x bytes, 2 copy y
// bytes then move the base position by z.
#pragma once

#include "foundation/streams.h"
#include "monitoring/imagediffchunk.h"
#include "monitoring/imagediffdecompression.h"

#include <array>
#include <cstdint>
#include <memory>

namespace corvalin
{

class TFileDiffStream : public TStream
{
public:
  static constexpr int32_t HeaderSize = 64;
  // Bytes of base and diff handled per step of an add record.
  static constexpr int32_t PieceSize = 65536;
  // Larger new images are refused: the zero runs of the block format let a
  // small diff declare an image far beyond any firmware.
  static constexpr int64_t DefaultMaxOutputSize = int64_t(1) << 32;
  // Records that produce nothing (pure base moves) allowed in a row.
  static constexpr int32_t MaxEmptyRecords = 16;

  // Reads and checks the header and lays the three sections out. Both streams
  // stay the caller's. EStreamError "Read error" (short header), "Corrupt or
  // invalid diff file" (magic, negative lengths, a new image above
  // MaxOutputSize), "Seek error"; EChunkStream when a section reaches past
  // the diff's end.
  TFileDiffStream(TStream& Base, TStream& Diff, int64_t MaxOutputSize = DefaultMaxOutputSize);

  // The next rebuilt bytes; "Invalid or corrupt diff file" when the diff does
  // not describe an image of the declared size, "Read error" from a corrupt
  // block.
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Only a seek by 0, which answers 0.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FOutputSize; }
  void SetSize(int64_t NewSize) override;

private:
  // N bytes of the base from base position on, zeros outside the base.
  void ReadBase(uint8_t* Buffer, int64_t N);
  void AddPiece(uint8_t* Out, int64_t N);

  TStream& FBase;
  int64_t FBaseSize;
  std::array<uint8_t, HeaderSize> FHeader{};
  int64_t FOutputSize = 0;
  int64_t FOutputPosition = 0;
  int64_t FBasePosition = 0;
  std::unique_ptr<TChunkStream> FControlWindow;
  std::unique_ptr<TChunkStream> FDiffWindow;
  std::unique_ptr<TChunkStream> FExtraWindow;
  std::unique_ptr<TDecompressionStream> FControl;
  std::unique_ptr<TDecompressionStream> FDiff;
  std::unique_ptr<TDecompressionStream> FExtra;
  int64_t FAdd = 0;
  int64_t FCopy = 0;
  int64_t FSeek = 0;
  int32_t FState = 0;
  int32_t FEmptyRecords = 0;
  std::unique_ptr<std::array<uint8_t, PieceSize>> FBaseBytes;
  std::unique_ptr<std::array<uint8_t, PieceSize>> FDiffBytes;
};

// The signed 64-bit little-endian number at P.
int64_t LoadInt64LE(const uint8_t* P);

} // namespace corvalin
