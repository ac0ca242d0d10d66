// Builds a long byte text (the configuration XML, for one) from many small
// pieces: the buffer keeps spare room and doubles when an append does not fit.
// Belongs to the code that creates it; no locking.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

class TStringBuilder
{
public:
  static constexpr int32_t DefaultMaxCapacity = 2147483647;

  // A negative capacity raises the range error like SetCapacity.
  explicit TStringBuilder(int32_t InitialCapacity);
  TStringBuilder(const TStringBuilder&) = delete;
  TStringBuilder& operator=(const TStringBuilder&) = delete;

  int32_t GetLength() const { return FLength; }
  int32_t GetCapacity() const { return FCapacity; }
  int32_t GetMaxCapacity() const { return FMaxCapacity; }

  // Range errors are std::out_of_range with "List capacity out of bounds (%d)";
  // the builder is unchanged when one is raised.
  void SetCapacity(int32_t NewCapacity);
  // Bytes between the old and a longer new length are whatever the buffer held
  // (never-written bytes are unspecified). A negative length is a range error.
  void SetLength(int32_t NewLength);

  // The common case (the piece fits) stays inline; growth goes out of line.
  TStringBuilder& Append(std::string_view Text)
  {
    if (Text.empty())
      return *this;
    if (Text.size() <= static_cast<size_t>(FCapacity - FLength))
    {
      std::memcpy(FBuffer.get() + FLength, Text.data(), Text.size());
      FLength += static_cast<int32_t>(Text.size());
      return *this;
    }
    return AppendGrowing(Text);
  }
  TStringBuilder& AppendChar(char Ch)
  {
    if (FLength < FCapacity)
    {
      FBuffer[FLength++] = Ch;
      return *this;
    }
    return AppendGrowing(std::string_view(&Ch, 1));
  }
  TStringBuilder& AppendInteger(int32_t Value);

  void GetString(std::string& Text) const;

private:
  TStringBuilder& AppendGrowing(std::string_view Text);
  void SetLength64(int64_t NewLength);
  void Grow(int64_t NeededLength);

  std::unique_ptr<char[]> FBuffer;
  int32_t FCapacity = 0;
  int32_t FLength = 0;
  int32_t FMaxCapacity = DefaultMaxCapacity;
};

// Text := the Length bytes at Buffer (empty for a Length of 0 or below).
void SetStringFromBuffer(std::string& Text, const void* Buffer, int32_t Length);
// Copies Length bytes; the ranges may overlap. Nothing for 0 or below.
void CopyMemory(const void* Source, void* Dest, int32_t Length);

} // namespace corvalin
