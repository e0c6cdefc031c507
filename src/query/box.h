// Box: an owning pointer with value semantics, for the recursive alternatives of the query
// types (a negated step, the operands of a score expression). Copying a Box copies what it
// holds, so every query value owns its whole tree and no two values share a node.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace qv {

template <typename T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  // From anything T is built from, so that an alternative can stand where a boxed value goes.
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Box> &&
           !std::is_same_v<std::remove_cvref_t<U>, T> && std::is_constructible_v<T, U&&>)
      Box(U&& value)  // NOLINT: implicit by design
      : p_(std::make_unique<T>(std::forward<U>(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace qv
