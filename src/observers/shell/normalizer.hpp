// The normaliser of the source "shell": the recorded shell's start and exit reports become
// shell events, and test runs and checks among its commands test and check events. A command's
// exit is paired with its start through the shell's state, kept per shell process.
#pragma once

#include <optional>
#include <string>

#include "base/time.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers {

class ShellNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "shell"; }
  // At most two events per report: the shell event, then a test or check event.
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace shell {

// What every event of one report shares.
struct ReportValues {
  std::string pid;  // "?" when the report has none
  std::optional<std::string> cmd_id;
  std::optional<time::Instant> ts;  // from "ts_ms"
  std::optional<std::string> client;
};

// One event of a report: actor human, the report's time (else the receipt time), the thread
// "shell:{pid}", the shell as client and the command id in the refs.
schema::Event make_shell_event(const schema::Envelope& envelope, const ReportValues& values,
                               schema::EventKind kind);

}  // namespace shell
}  // namespace vq::observers
