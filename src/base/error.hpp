// Errors as values: an Error is a chain of messages, the root cause first and each context a
// caller added on top of it. A layer may carry a typed payload (an exit code, a usage error, a
// chain fault) that callers higher up can ask for without parsing text.
#pragma once

#include <any>
#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vq {

class Error {
 public:
  struct Layer {
    std::string message;
    std::any payload;  // empty when the layer carries no typed cause
  };

  Error() : Error(std::string{}) {}
  explicit Error(std::string message) { layers_.push_back(Layer{std::move(message), {}}); }

  // An error whose root carries `payload`, findable later with `find<T>()`.
  template <class T>
  static Error with(T payload, std::string message) {
    Error e(std::move(message));
    e.layers_.front().payload = std::move(payload);
    return e;
  }

  // Adds a context message on top ("read /path"); returns *this for chaining.
  Error& context(std::string message) & {
    layers_.push_back(Layer{std::move(message), {}});
    return *this;
  }
  Error&& context(std::string message) && {
    layers_.push_back(Layer{std::move(message), {}});
    return std::move(*this);
  }
  template <class T>
  Error&& context_with(T payload, std::string message) && {
    layers_.push_back(Layer{std::move(message), std::move(payload)});
    return std::move(*this);
  }

  // The outermost message: what a report shows first.
  const std::string& message() const { return layers_.back().message; }
  // The innermost message: the original cause.
  const std::string& root_message() const { return layers_.front().message; }

  // Messages from the outermost context down to the root cause.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    out.reserve(layers_.size());
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.push_back(it->message);
    return out;
  }

  // "outer: inner: root", skipping empty messages.
  std::string to_string() const {
    std::string out;
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (it->message.empty()) continue;
      if (!out.empty()) out += ": ";
      out += it->message;
    }
    return out;
  }

  // The nearest typed cause of type T, searching from the outermost layer down.
  template <class T>
  const T* find() const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (const T* p = std::any_cast<T>(&it->payload)) return p;
    }
    return nullptr;
  }

  const std::vector<Layer>& layers() const { return layers_; }

 private:
  std::vector<Layer> layers_;  // root first
};

// A value or an Error (or another failure value E, such as the organisation side's OrgError).
// Result<void> carries only success or the failure.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // The form `std::variant<T, E>` that some operations answer in.
  template <class V,
            std::enable_if_t<std::is_same_v<std::decay_t<V>, std::variant<T, E>>, int> = 0>
  Result(V&& v) : v_(std::forward<V>(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, E> &&
                                              !std::is_same_v<std::decay_t<U>, std::variant<T, E>> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  // Adds a context message to a failure; a success passes through.
  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

  Result&& context(std::string message) && {
    if (e_) e_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<E> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace vq

// Propagation helpers. VQ_TRY(expr) returns the error of a failed Result from the enclosing
// function; VQ_ASSIGN(decl, expr) also binds the value ("VQ_ASSIGN(auto x, f())").
//
// Both hold the result by value: `f().context("...")` hands back a reference into the
// temporary that f() returned, which is gone at the end of the statement, so a reference
// bound to it would be read after its end.
#define VQ_CONCAT_INNER(a, b) a##b
#define VQ_CONCAT(a, b) VQ_CONCAT_INNER(a, b)
#define VQ_TRY(expr)                                                    \
  do {                                                                  \
    auto vq_try_result_ = (expr);                                       \
    if (!vq_try_result_.ok()) return std::move(vq_try_result_).error(); \
  } while (0)
#define VQ_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).error();         \
  decl = std::move(tmp).value()
#define VQ_ASSIGN(decl, expr) VQ_ASSIGN_IMPL(VQ_CONCAT(vq_assign_tmp_, __LINE__), decl, expr)
