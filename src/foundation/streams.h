// Byte streams in the shape that the readers of packaged and diffed files
// share: a source is read piece by piece (a file, a memory block, a window on
// another stream, a decoder) and readers stack on each other. Every failure
// is an EStreamError (or a class derived from it); a Read that delivers fewer
// bytes than asked says that the data has ended, never that a piece is late.
#pragma once

#include "foundation/uniquedescriptor.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin
{

class EStreamError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

enum TSeekOrigin : int32_t
{
  soBeginning = 0,
  soCurrent = 1,
  soEnd = 2,
};

class TStream
{
public:
  virtual ~TStream() = default;

  // Up to Count bytes into Buffer; fewer only at the end of the data.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // All Count bytes or an EStreamError; the base raises "Write not implemented".
  virtual int64_t Write(const void* Buffer, int64_t Count);
  // The new position from the start; the base raises "Seek not implemented".
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin);
  // By default measured by seeking to the end and back.
  virtual int64_t Size();
  // The base raises "SetSize not implemented".
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  // Exactly Count bytes, or EStreamError("Read error").
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
};

// A growable block of memory.
class TMemoryStream : public TStream
{
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string Bytes);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  const std::vector<uint8_t>& Data() const { return FData; }

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// One open file. Reads and writes go straight to the descriptor (no buffer of
// its own), resumed after signals and short transfers.
class TFileStream : public TStream
{
public:
  // Read-only; EStreamError naming the file when it cannot be opened.
  static TFileStream OpenRead(const std::string& Path);
  // Write-only, created with Mode or truncated.
  static TFileStream Create(const std::string& Path, int Mode = 0644);
  explicit TFileStream(TUniqueDescriptor Descriptor) : FDescriptor(std::move(Descriptor)) {}

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;

  int Descriptor() const { return FDescriptor.Get(); }

private:
  TUniqueDescriptor FDescriptor;
};

} // namespace corvalin
