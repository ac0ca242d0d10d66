// The streams behind file replies and uploads: a byte sequence with a read
// and write position, held in memory or in a file. A stream belongs to one
// thread at a time.
#pragma once

#include "foundation/uniquedescriptor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace corvalin
{

class TDataStream
{
public:
  virtual ~TDataStream() = default;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  // False for a position outside 0..Size.
  virtual bool Seek(int64_t Position) = 0;
  // The count read from the position on (fewer at the end, 0 there), -1 on
  // failure.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes at the position; false when not every byte was written.
  virtual bool Write(const void* Buffer, int64_t Count) = 0;
};

class TMemoryStream : public TDataStream
{
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string Data) : FData(std::move(Data)) {}

  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  int64_t Position() const override { return FPosition; }
  bool Seek(int64_t Position) override;
  int64_t Read(void* Buffer, int64_t Count) override;
  bool Write(const void* Buffer, int64_t Count) override;

  const std::string& Data() const { return FData; }

private:
  std::string FData;
  int64_t FPosition = 0;
};

class TFileStream : public TDataStream
{
public:
  // Takes the descriptor of an open file.
  TFileStream(TUniqueDescriptor Descriptor, std::string FileName);

  // The file opened for reading; nullptr when it cannot be opened.
  static std::unique_ptr<TFileStream> OpenRead(const std::string& FileName);

  int64_t Size() const override;
  int64_t Position() const override { return FPosition; }
  bool Seek(int64_t Position) override;
  int64_t Read(void* Buffer, int64_t Count) override;
  bool Write(const void* Buffer, int64_t Count) override;

  const std::string& FileName() const { return FFileName; }
  int Descriptor() const { return FDescriptor.Get(); }

private:
  TUniqueDescriptor FDescriptor;
  std::string FFileName;
  int64_t FPosition = 0;
};

} // namespace corvalin
