#include "cli/doctor/check.hpp"

#include <nlohmann/json.hpp>

namespace vq::cli::doctor {

std::string_view level_name(DoctorLevel level) {
  switch (level) {
    case DoctorLevel::Ok:
      return "ok";
    case DoctorLevel::Warn:
      return "warn";
    case DoctorLevel::Fail:
      return "fail";
    case DoctorLevel::Info:
      return "info";
  }
  return "info";
}

std::string_view group_of_check(std::string_view name) {
  // observer-id: a check's name is the tool's program, not an observer's id
  if (name == "claude" || name == "codex" || name == "cursor" || name == "codex hook trust")
    return "AI tools";
  if (name == "git" || name == "chrome") return "Browser and git";
  if (name == "backend" || name == "org login" || name == "stored login") return "Connection";
  return "This machine";
}

DoctorCheck::DoctorCheck(std::string name_, DoctorLevel level_, std::string detail_)
    : name(std::move(name_)),
      level(level_),
      detail(std::move(detail_)),
      group(group_of_check(name)) {}

nlohmann::json DoctorCheck::to_json() const {
  return {{"detail", detail}, {"level", std::string(level_name(level))}, {"name", name}};
}

}  // namespace vq::cli::doctor
