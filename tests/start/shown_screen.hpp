// A screen for the steps of `start` run in a test: it records what they show and agrees to
// everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "start/screen.hpp"

namespace vq::start::test_screen {

class ShownProgress final : public Progress {
 public:
  ShownProgress(std::vector<std::string>& shown, std::atomic<std::uint64_t>& received)
      : shown_(shown), received_(received) {}
  void finish(Outcome outcome, std::string detail) override {
    shown_.push_back((outcome == Outcome::Fail ? "failed: " : "done: ") + detail);
  }
  void bytes(std::uint64_t received) override { received_ = received; }

 private:
  std::vector<std::string>& shown_;
  std::atomic<std::uint64_t>& received_;
};

// What the steps show, one entry per call; it agrees to everything.
class ShownScreen final : public Screen {
 public:
  std::unique_ptr<Progress> begin(std::string text) override {
    shown.push_back(std::move(text));
    return std::make_unique<ShownProgress>(shown, received);
  }
  void line(std::string_view text) override { shown.emplace_back(text); }
  void bullet(std::string_view text) override { shown.emplace_back(text); }
  void warning(std::string_view text) override { shown.emplace_back(text); }
  void offline_session(std::string_view id, const std::filesystem::path&) override {
    shown.emplace_back(id);
  }
  void detail(std::string_view text) override { shown.emplace_back(text); }
  void observers(const session::SessionRecord&) override {}
  bool agree(std::string_view, const std::optional<std::string>&,
             const std::vector<arm::ToolProbe>&) override {
    return true;
  }

  std::vector<std::string> shown;
  std::atomic<std::uint64_t> received{0};  // the bytes a step's transfer last told
};

}  // namespace vq::start::test_screen
