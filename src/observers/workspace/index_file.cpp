#include "observers/workspace/index_file.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "platform/files.hpp"

namespace vq::observers::workspace {
namespace {

namespace fs = std::filesystem;

std::optional<FileState> state_from(const json::Value& line, std::string& path) {
  if (!line.is_object()) return std::nullopt;
  auto p = line.find("path");
  auto size = line.find("size");
  auto modified = line.find("modified");
  auto digest = line.find("sha256");
  if (p == line.end() || !p->is_string() || size == line.end() || !size->is_number_unsigned() ||
      modified == line.end() || !(modified->is_null() || modified->is_number_integer()) ||
      digest == line.end() || !(digest->is_null() || digest->is_string())) {
    return std::nullopt;
  }
  FileState state;
  state.size = size->get<std::uint64_t>();
  if (!modified->is_null()) state.modified = modified->get<std::int64_t>();
  if (!digest->is_null()) {
    auto bytes = crypto::hex_decode(digest->get<std::string>());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> sha{};
    std::copy(bytes->begin(), bytes->end(), sha.begin());
    state.sha256 = sha;
  }
  path = p->get<std::string>();
  return state;
}

}  // namespace

Result<void> save_index(const std::map<std::string, FileState>& files, const fs::path& file) {
  std::string text;
  for (const auto& [path, state] : files) {
    json::Value line = json::Value::object();
    line["path"] = path;
    line["size"] = state.size;
    line["modified"] = state.modified ? json::Value(*state.modified) : json::Value(nullptr);
    line["sha256"] =
        state.sha256 ? json::Value(crypto::hex_encode(*state.sha256)) : json::Value(nullptr);
    text += json::to_compact(line);
    text += '\n';
  }
  // The end, with the count of the files above it: a file cut short at a line's end still reads
  // as a shorter state otherwise.
  json::Value end = json::Value::object();
  end["files"] = files.size();
  text += json::to_compact(end);
  text += '\n';
  return platform::write_atomic(file, text);
}

Result<std::optional<std::map<std::string, FileState>>> load_index(const fs::path& file) {
  using Loaded = std::optional<std::map<std::string, FileState>>;
  auto opened = platform::open_regular(file);
  if (!opened.ok()) {
    // Nothing there is no state.
    if (platform::is_not_found(opened.error())) return Loaded();
    return std::move(opened).error().context("read " + path_lossy(file));
  }
  if (!*opened) return Error(path_lossy(file) + " is not a regular file");
  platform::FileOps& ops = platform::real_file_ops();
  std::map<std::string, FileState> files;
  std::size_t number = 0;
  std::size_t records = 0;
  bool ended = false;
  const auto take = [&](std::string_view text) -> Result<void> {
    ++number;
    if (ended)
      return Error(path_lossy(file) + ": line " + std::to_string(number) + " is past its end");
    auto value = json::parse(text);
    if (value.ok() && value->is_object() && value->size() == 1 && value->contains("files")) {
      const json::Value& count = (*value)["files"];
      if (!count.is_number_unsigned() || count.get<std::uint64_t>() != records) {
        return Error(path_lossy(file) + ": its end counts " + json::to_compact(count) +
                     " files where it holds " + std::to_string(records));
      }
      ended = true;
      return ok();
    }
    std::string path;
    std::optional<FileState> state = value.ok() ? state_from(*value, path) : std::nullopt;
    if (!state) return Error(path_lossy(file) + ": line " + std::to_string(number) + " is no file");
    ++records;
    files.insert_or_assign(std::move(path), *state);
    return ok();
  };
  lines::LineReader reader(kMaxIndexLine);
  const lines::Read read = [&](char* buf, std::size_t size) {
    return ops.read(**opened, buf, size);
  };
  for (;;) {
    auto line = reader.next(read);
    if (!line) return std::move(line).error().context("read " + path_lossy(file));
    if (!*line) break;
    if ((*line)->too_long) {
      return Error(path_lossy(file) + ": line " + std::to_string(number + 1) + " is too long");
    }
    VQ_TRY(take((*line)->text));
  }
  // A state without its end is cut short (or written by a program that wrote none): not whole.
  if (!ended) return Error(path_lossy(file) + " ends before the line that counts its files");
  return Loaded(std::move(files));
}

}  // namespace vq::observers::workspace
