#include "start/args.hpp"

#include <string_view>

#include "base/text/utf8.hpp"
#include "platform/files.hpp"
#include "session/observer_table.hpp"

namespace vq::start {

namespace {
constexpr std::size_t kTailLines = 20;
}

std::string log_tail(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text.ok() || !utf8::valid(*text)) return {};
  const std::vector<std::string_view> lines = utf8::split_lines(*text);
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> self_test_ids(const std::vector<session::ObserverState>& states,
                                       schema::Profile profile) {
  std::vector<std::string> ids;
  for (const auto& state : states) {
    if (state.status == session::ObserverStatus::Failed) continue;
    if (session::is_observer_kind(state.id, session::ObserverKind::kBrowser) &&
        profile != schema::Profile::Browser) {
      continue;
    }
    ids.push_back(state.id);
  }
  return ids;
}

}  // namespace vq::start
