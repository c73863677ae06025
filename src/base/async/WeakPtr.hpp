#pragma once

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <utility>

#include "base/async/SequenceChecker.hpp"

namespace roridud {

template <class T>
class WeakPtrFactory;

namespace detail {
// One generation of an owner's weak pointers: cleared when the owner goes or invalidates them.
// Threading: cleared on the owner's sequence, read anywhere (atomic).
struct WeakGeneration {
  std::atomic<bool> valid{true};
};
}  // namespace detail

// A pointer to an owner that goes null when the owner is destroyed, or when it invalidates the pointers it has
// handed out so far (a new connection, a new turn, a reset): the one idiom for callbacks and posted jobs that may
// arrive after the owner or its current generation is gone. The owner need not be held by a shared_ptr.
//
// Threading: copy and pass a weak pointer anywhere, but dereference it (get, bind's callable) only on the
// owner's sequence, where the owner is also destroyed and invalidates: there a non-null result stays valid until
// the current job returns. Elsewhere get() answers without a data race but the answer may be stale at once.
template <class T>
class WeakPtr {
 public:
  WeakPtr() = default;

  [[nodiscard]] T* get() const {
    return generation_ && generation_->valid.load(std::memory_order_acquire) ? owner_ : nullptr;
  }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const {
    assert(get() != nullptr);
    return get();
  }
  T& operator*() const {
    assert(get() != nullptr);
    return *get();
  }

  // Wraps `f`, called as f(T& owner, args...), into a callable that does nothing once this pointer is null:
  //   main_.post(weak.bind([line](Owner& self) { self.received(line); }));
  template <class F>
  [[nodiscard]] auto bind(F f) const {
    return [weak = *this, f = std::move(f)](auto&&... args) mutable {
      if (T* owner = weak.get()) std::invoke(f, *owner, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  friend class WeakPtrFactory<T>;
  WeakPtr(std::shared_ptr<const detail::WeakGeneration> generation, T* owner)
      : generation_(std::move(generation)), owner_(owner) {}

  std::shared_ptr<const detail::WeakGeneration> generation_;
  T* owner_ = nullptr;
};

// Hands out WeakPtr<T> to its owner. Make it the owner's LAST member, so that it is destroyed first and no
// callback finds a half-destroyed owner. An owner may keep two factories: one for its lifetime, and one for a
// generation (a connection) that it invalidates when the connection is replaced, which replaces serial numbers
// carried through callbacks.
//
// Threading: belongs to the owner's sequence; weakPtr() may also be called elsewhere while the owner is alive.
template <class T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* owner) : owner_(owner), generation_(std::make_shared<detail::WeakGeneration>()) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  ~WeakPtrFactory() {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    generation_->valid.store(false, std::memory_order_release);
  }

  [[nodiscard]] WeakPtr<T> weakPtr() const { return WeakPtr<T>(generation_, owner_); }

  // Every weak pointer handed out so far goes null; those handed out afterwards are valid.
  void invalidateWeakPtrs() {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    generation_->valid.store(false, std::memory_order_release);
    generation_ = std::make_shared<detail::WeakGeneration>();
  }

  // Whether a weak pointer of the current generation is still held somewhere (a callback still pending).
  [[nodiscard]] bool hasWeakPtrs() const { return generation_.use_count() > 1; }

 private:
  T* const owner_;
  std::shared_ptr<detail::WeakGeneration> generation_;
  [[no_unique_address]] SequenceChecker sequence_;
};

}  // namespace roridud
