// A window onto a slice of another stream: reads and writes stay inside the
// slice, positions count from its start, and the parent is sought to the
// right place before every transfer, so several windows can share one parent.
// In copy mode the slice is copied into memory of the window's own first.
#pragma once

#include "foundation/streams.h"

#include <memory>

namespace corvalin
{

class EChunkStream : public EStreamError
{
public:
  using EStreamError::EStreamError;
};

class TChunkStream : public TStream
{
public:
  // EChunkStream "Stream slice error" without a parent, with a negative offset
  // or length, or when the parent ends before Offset + Length; in copy mode
  // "Stream seek error" or "Stream copy error" when the slice cannot be read.
  TChunkStream(TStream* Parent, int64_t Offset, int64_t Length, bool Copy = false);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  // "Stream seek error" for a result before the start or past the length.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FLength; }
  // Only the window's own length is accepted (and changes nothing).
  void SetSize(int64_t NewSize) override;

private:
  // Count limited to the rest of the window, the parent at the window's place.
  int64_t Prepare(int64_t Count);

  std::unique_ptr<TMemoryStream> FCopy;
  TStream* FParent;
  int64_t FOffset;
  int64_t FLength;
  int64_t FPosition = 0;
};

} // namespace corvalin
