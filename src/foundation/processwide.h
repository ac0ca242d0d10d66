// Process-wide objects. A TProcessWide is one published pointer that every
// thread may read; a TPublishGuard publishes an object for exactly as long as
// the guard lives and then puts back whatever was published before. Nothing
// clears a global by hand, so a server that fails half-way through its
// constructor, or is freed without its orderly stop, leaves no dangling
// pointer behind.
//
// Guards of one TProcessWide nest: the newest ends first. The one that owns
// the object keeps the guard beside it (declared after the object, so the
// guard ends before the object goes).
#pragma once

#include <atomic>
#include <utility>

namespace corvalin
{

template <typename T>
class TPublishGuard;

template <typename T>
class TProcessWide
{
public:
  constexpr TProcessWide() = default;
  TProcessWide(const TProcessWide&) = delete;
  TProcessWide& operator=(const TProcessWide&) = delete;

  // The published object, nullptr when none is.
  T* Get() const { return FCurrent.load(std::memory_order_acquire); }

private:
  friend class TPublishGuard<T>;
  T* Exchange(T* Obj) { return FCurrent.exchange(Obj, std::memory_order_acq_rel); }
  bool ExchangeIfEmpty(T* Obj)
  {
    T* Expected = nullptr;
    return FCurrent.compare_exchange_strong(Expected, Obj, std::memory_order_acq_rel);
  }
  // Puts Previous back only while Obj is still the published object: a guard
  // that ends out of order must not take away a newer publication.
  void Restore(T* Obj, T* Previous)
  {
    FCurrent.compare_exchange_strong(Obj, Previous, std::memory_order_acq_rel);
  }

  std::atomic<T*> FCurrent{nullptr};
};

template <typename T>
class [[nodiscard]] TPublishGuard
{
public:
  // Publishes nothing; Publish or a moved-in guard may follow.
  TPublishGuard() = default;
  TPublishGuard(TProcessWide<T>& Slot, T* Obj) { Publish(Slot, Obj); }
  ~TPublishGuard() { Reset(); }

  TPublishGuard(TPublishGuard&& Other) noexcept
      : FSlot(std::exchange(Other.FSlot, nullptr)), FObj(Other.FObj), FPrevious(Other.FPrevious)
  {
  }
  TPublishGuard& operator=(TPublishGuard&& Other) noexcept
  {
    if (this != &Other)
    {
      Reset();
      FSlot = std::exchange(Other.FSlot, nullptr);
      FObj = Other.FObj;
      FPrevious = Other.FPrevious;
    }
    return *this;
  }
  TPublishGuard(const TPublishGuard&) = delete;
  TPublishGuard& operator=(const TPublishGuard&) = delete;

  // Ends an earlier publication of this guard, then publishes Obj.
  void Publish(TProcessWide<T>& Slot, T* Obj)
  {
    Reset();
    FSlot = &Slot;
    FObj = Obj;
    FPrevious = Slot.Exchange(Obj);
  }
  // For objects of which only one may exist: ends an earlier publication of
  // this guard, then publishes Obj only while nothing else is published.
  // False (and nothing published) when something was.
  bool PublishAlone(TProcessWide<T>& Slot, T* Obj)
  {
    Reset();
    if (!Slot.ExchangeIfEmpty(Obj))
      return false;
    FSlot = &Slot;
    FObj = Obj;
    FPrevious = nullptr;
    return true;
  }
  // Ends the publication now (before the object is freed, for example).
  void Reset()
  {
    if (!FSlot)
      return;
    FSlot->Restore(FObj, FPrevious);
    FSlot = nullptr;
  }
  bool Active() const { return FSlot != nullptr; }
  T* Object() const { return FSlot ? FObj : nullptr; }

private:
  TProcessWide<T>* FSlot = nullptr;
  T* FObj = nullptr;
  T* FPrevious = nullptr;
};

} // namespace corvalin
