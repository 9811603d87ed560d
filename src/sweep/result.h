#pragma once
// Result<T>: a value or a SysError. Result<void> is success or a SysError.

#include <utility>
#include <variant>

#include "sweep/sys_error.h"

namespace ts {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(SysError error) : v_(error) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const SysError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SysError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SysError error) : error_(error), failed_(true) {}

  bool ok() const { return !failed_; }
  const SysError& error() const { return error_; }

 private:
  SysError error_ = SysError::os(0);
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace ts
