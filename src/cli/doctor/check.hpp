// One result of `vantorque doctor`: what a check found, how serious it is, what the user can do
// about it and the report group it belongs to.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vq::cli::doctor {

// In this order; only fail changes the exit code, warn and fail are counted in the report.
enum class DoctorLevel { Ok, Warn, Fail, Info };

// "ok", "warn", "fail", "info".
std::string_view level_name(DoctorLevel level);

// The report group of a check's name, compared exactly: "AI tools", "Browser and git",
// "Connection", or "This machine" for every other name.
std::string_view group_of_check(std::string_view name);

struct DoctorCheck {
  std::string name;
  DoctorLevel level = DoctorLevel::Ok;
  std::string detail;
  std::optional<std::string> fix;  // may hold spans in backticks
  std::string_view group;          // always group_of_check(name)

  DoctorCheck(std::string name, DoctorLevel level, std::string detail);
  DoctorCheck& with_fix(std::string text) {
    fix = std::move(text);
    return *this;
  }

  // {"detail", "level", "name"}: the fix and the group are for people, not for scripts.
  nlohmann::json to_json() const;
};

}  // namespace vq::cli::doctor
