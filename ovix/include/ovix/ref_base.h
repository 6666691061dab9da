// Intrusive, thread-safe reference counting.
//
// An object derived from RefBase is owned by the sp<T> references to it: it is destroyed exactly
// when the last one goes. Create such objects with sp<T>::make (or hand a fresh `new T` to an sp at
// once) and never delete them by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <ovix/export.h>

namespace ovix {

class OVIX_EXPORT RefBase {
 public:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }
  void decStrong() const {
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t getStrongCount() const { return strong_.load(std::memory_order_relaxed); }
  // Takes a reference only while another is still held: false once the object is being
  // destroyed. For tables that know an object without owning it.
  bool tryIncStrong() const {
    int32_t count = strong_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable std::atomic<int32_t> strong_{0};
};

// A strong reference, possibly null. Copies take a reference; destruction drops it.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}           // NOLINT(google-explicit-constructor): null converts implicitly
  sp(T* object) : ptr_(object) {  // NOLINT(google-explicit-constructor)
    if (ptr_) ptr_->incStrong();
  }
  sp(const sp& other) : sp(other.ptr_) {}
  sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : sp(other.get()) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  sp(sp<U>&& other) noexcept : ptr_(other.release()) {}  // NOLINT(google-explicit-constructor)
  ~sp() { clear(); }

  sp& operator=(const sp& other) {
    sp(other).swap(*this);
    return *this;
  }
  sp& operator=(sp&& other) noexcept {
    sp(std::move(other)).swap(*this);
    return *this;
  }

  template <typename... Args>
  static sp make(Args&&... args) {
    return sp(new T(std::forward<Args>(args)...));
  }

  void clear() {
    if (T* old = std::exchange(ptr_, nullptr)) old->decStrong();
  }
  void swap(sp& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Hands the reference to the caller without dropping it; used by the converting move.
  T* release() { return std::exchange(ptr_, nullptr); }
  // Takes over a reference the caller holds already (tryIncStrong's).
  static sp adopt(T* object) {
    sp result;
    result.ptr_ = object;
    return result;
  }

 private:
  T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}

}  // namespace ovix
