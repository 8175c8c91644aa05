// The outcome of an organisation operation: a value or the OrgError that replaced it, and
// the two macros that pass a failure on.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "org/error.hpp"

namespace vq::org {

template <class T>
class [[nodiscard]] OrgResult {
 public:
  OrgResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  OrgResult(OrgError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // The form other organisation operations answer in.
  OrgResult(std::variant<T, OrgError> v) : v_(std::move(v)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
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
  const OrgError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  OrgError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, OrgError> v_;
};

template <>
class [[nodiscard]] OrgResult<void> {
 public:
  OrgResult() = default;
  OrgResult(OrgError error) : e_(std::move(error)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  const OrgError& error() const& { return *e_; }
  OrgError&& error() && { return std::move(*e_); }

 private:
  std::optional<OrgError> e_;
};

}  // namespace vq::org

// VQ_ORG_TRY(expr) returns the OrgError of a failed OrgResult from the enclosing function;
// VQ_ORG_ASSIGN(decl, expr) also binds the value.
#define VQ_ORG_TRY(expr)                                              \
  do {                                                                \
    auto&& vq_org_try_ = (expr);                                      \
    if (!vq_org_try_.ok()) return std::move(vq_org_try_).error();     \
  } while (0)
#define VQ_ORG_ASSIGN_IMPL(tmp, decl, expr)       \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  decl = std::move(tmp).value()
#define VQ_ORG_ASSIGN(decl, expr) VQ_ORG_ASSIGN_IMPL(VQ_CONCAT(vq_org_assign_, __LINE__), decl, expr)
