/*
 * Implements the slow paths of a growable byte buffer, plus two small copy helpers. Inline appends
 * that do not fit arrive in AppendGrowing, which extends the length through SetLength64 and then
 * copies into the new space. Each capacity change goes through SetCapacity, which keeps FLength <=
 * FCapacity <= FMaxCapacity.
 */
#include "foundation/stringbuilder.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

namespace corvalin
{

namespace
{

[[noreturn]] void RaiseCapacityError(int64_t Value)
{
  throw std::out_of_range("List capacity out of bounds (" + std::to_string(Value) + ")");
}

} // namespace

TStringBuilder::TStringBuilder(int32_t InitialCapacity)
{
  SetCapacity(InitialCapacity);
}

void TStringBuilder::SetCapacity(int32_t NewCapacity)
{
  if (NewCapacity < FLength || NewCapacity > FMaxCapacity)
    RaiseCapacityError(NewCapacity);
  if (NewCapacity == FCapacity)
    return;
  std::unique_ptr<char[]> Buffer;
  if (NewCapacity > 0)
  {
    // The new block is allocated before any member changes, so a failed allocation leaves the
    // builder as it was.
    Buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(NewCapacity));
    if (FLength > 0)
      std::memcpy(Buffer.get(), FBuffer.get(), static_cast<size_t>(FLength));
  }
  FBuffer = std::move(Buffer);
  FCapacity = NewCapacity;
}

void TStringBuilder::SetLength(int32_t NewLength)
{
  SetLength64(NewLength);
}

void TStringBuilder::SetLength64(int64_t NewLength)
{
  // Checked in 64 bits, so a sum such as 2147483647 + 1 is reported as a range error instead of
  // wrapping.
  if (NewLength < 0 || NewLength > FMaxCapacity)
    RaiseCapacityError(NewLength);
  if (NewLength > FCapacity)
    Grow(NewLength);
  FLength = static_cast<int32_t>(NewLength);
}

void TStringBuilder::Grow(int64_t NeededLength)
{
  int64_t NewCapacity = int64_t{FCapacity} * 2;
  // Capacity 16 with 20 needed grows to 32; with 40 needed, 32 is too small and it becomes 80.
  // This also gets a capacity of 0 off the ground.
  if (NewCapacity < NeededLength)
    NewCapacity = NeededLength * 2;
  if (NewCapacity > FMaxCapacity)
    NewCapacity = FMaxCapacity;
  SetCapacity(static_cast<int32_t>(NewCapacity));
}

TStringBuilder& TStringBuilder::AppendGrowing(std::string_view Text)
{
  const int32_t Start = FLength;
  SetLength64(int64_t{FLength} + static_cast<int64_t>(Text.size()));
  std::memcpy(FBuffer.get() + Start, Text.data(), Text.size());
  return *this;
}

TStringBuilder& TStringBuilder::AppendInteger(int32_t Value)
{
  // The longest value, -2147483648, takes 11 characters.
  char Digits[16];
  const auto Result = std::to_chars(Digits, Digits + sizeof(Digits), Value);
  return Append(std::string_view(Digits, static_cast<size_t>(Result.ptr - Digits)));
}

void TStringBuilder::GetString(std::string& Text) const
{
  Text.assign(FBuffer.get() ? FBuffer.get() : "", static_cast<size_t>(FLength));
}

void SetStringFromBuffer(std::string& Text, const void* Buffer, int32_t Length)
{
  if (Length <= 0)
  {
    Text.clear();
    return;
  }
  Text.assign(static_cast<const char*>(Buffer), static_cast<size_t>(Length));
}

void CopyMemory(const void* Source, void* Dest, int32_t Length)
{
  if (Length > 0)
    std::memmove(Dest, Source, static_cast<size_t>(Length));
}

} // namespace corvalin
