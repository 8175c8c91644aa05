#include "start/args.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/text/utf8.hpp"
#include "platform/files.hpp"
#include "session/observer_table.hpp"

namespace vq::start {

namespace args_cpp {
constexpr std::size_t kTailLines = 20;
// Only the log's end is read, however long it grew: far more than its last lines take.
constexpr std::uint64_t kTailBytes = 64 * 1024;
}  // namespace args_cpp

std::string log_tail(const std::filesystem::path& path) {
  using args_cpp::kTailBytes;
  using args_cpp::kTailLines;
  auto opened = platform::open_regular(path);
  if (!opened.ok() || !*opened) return {};
  platform::File file = std::move(**opened);
  platform::FileOps& ops = platform::real_file_ops();
  auto status = ops.status(file);
  if (!status.ok()) return {};
  const bool cut = status->size > kTailBytes;
  if (cut && !ops.seek(file, status->size - kTailBytes).ok()) return {};
  auto text = platform::read_rest(ops, file, kTailBytes);
  if (!text.ok()) return {};
  // A line cut at the start of what was read is no line of the log's.
  if (cut) text->erase(0, std::min(text->size(), text->find('\n') + 1));
  if (!utf8::valid(*text)) return {};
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
