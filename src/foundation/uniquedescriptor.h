// Owns one file descriptor and closes it when it goes out of scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvalin
{

// Move-only, so one object at a time is responsible for closing. Negative means nothing is held;
// descriptor 0 counts as valid.
class TUniqueDescriptor
{
public:
  TUniqueDescriptor() = default;
  explicit TUniqueDescriptor(int Descriptor) : FDescriptor(Descriptor) {}
  ~TUniqueDescriptor() { Reset(); }
  TUniqueDescriptor(TUniqueDescriptor&& Other) noexcept : FDescriptor(Other.Release()) {}
  TUniqueDescriptor& operator=(TUniqueDescriptor&& Other) noexcept
  {
    if (this != &Other)
      Reset(Other.Release());
    return *this;
  }
  TUniqueDescriptor(const TUniqueDescriptor&) = delete;
  TUniqueDescriptor& operator=(const TUniqueDescriptor&) = delete;

  int Get() const { return FDescriptor; }
  bool Valid() const { return FDescriptor >= 0; }
  // Hands the duty to close to the caller and leaves this object empty.
  int Release() { return std::exchange(FDescriptor, -1); }
  // Must not be given the descriptor already held, which would be closed and then kept.
  void Reset(int Descriptor = -1)
  {
    if (FDescriptor >= 0)
      ::close(FDescriptor);
    FDescriptor = Descriptor;
  }

private:
  int FDescriptor = -1;
};

} // namespace corvalin
