#include "support/fake_agent.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/text/path_text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace vq::testkit {

namespace fs = std::filesystem;

fs::path fake_agent_binary() {
  const std::string file = "vq-fake-agent" + std::string(platform::kExecutableSuffix);
  if (const char* dir = std::getenv("VQ_TEST_BINARY_DIR")) return fs::path(dir) / file;
  const std::optional<std::string> self = platform::current_executable();
  return (self ? path_from_text(*self).parent_path() : fs::current_path()) / file;
}

fs::path install_fake_agents(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* name : {"claude", "codex", "cursor", "cursor-agent"}) {
    const fs::path tool = dir / (name + std::string(platform::kExecutableSuffix));
    std::error_code ec;
    fs::remove(tool, ec);
    // Where links cannot be made (Windows), each name is a copy.
    fs::create_symlink(fake_agent_binary(), tool, ec);
    if (ec) fs::copy_file(fake_agent_binary(), tool);
  }
  return dir;
}

std::string claude_project_name(std::string_view cwd) {
  std::string out;
  for (std::size_t i = 0; i < cwd.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(cwd[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? static_cast<char>(c) : '-');
    if (c >= 0xC0) {  // skip the continuation bytes of a multi-byte character
      while (i + 1 < cwd.size() && (static_cast<unsigned char>(cwd[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

fs::path transcript_file(const fs::path& home, std::string_view cwd, std::string_view session) {
  return home / ".claude" / "projects" / claude_project_name(cwd) /
         (std::string(session) + ".jsonl");
}

fs::path rollout_file(const fs::path& codex_home, std::string_view day, std::string_view session) {
  return codex_home / "sessions" / fs::path(std::string(day)) /
         ("rollout-" + std::string(session) + ".jsonl");
}

void append_line(const fs::path& file, std::string_view line, bool partial) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line;
  if (!partial) out << '\n';
}

}  // namespace vq::testkit
