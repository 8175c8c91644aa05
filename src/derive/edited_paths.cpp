#include "derive/edited_paths.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/text/utf8.hpp"

namespace vq::derive::summary {
namespace {

constexpr std::array<std::string_view, 5> kEditTools = {"Tab", "Edit", "Write", "MultiEdit",
                                                        "NotebookEdit"};
constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::array<std::string_view, 4> kMarkers = {
    "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
// What ends a path after a header: a line end, a quote, a backslash or a backtick (the patch is
// often embedded in a shell command or a quoted argument).
constexpr std::string_view kPathEnd = "\n\r\"'\\`";

bool is_edit_tool(std::string_view tool) {
  for (auto name : kEditTools) {
    if (name == tool) return true;
  }
  return false;
}

// The strings of a value, as views into it, without recursion (inputs may nest deeply).
void collect_strings(const json::Value& value, std::vector<std::string_view>& out) {
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      out.emplace_back(v->get_ref<const std::string&>());
    } else if (v->is_array() || v->is_object()) {
      // Pushed last to first, so the first element is visited first; object values iterate in
      // ascending key order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    }
  }
}

// Whether the tool's name, cut at spaces, plus signs and commas, has the piece "apply_patch".
bool names_patch_tool(std::string_view tool) {
  std::size_t start = 0;
  while (start <= tool.size()) {
    std::size_t end = tool.find_first_of(" +,", start);
    if (end == std::string_view::npos) end = tool.size();
    if (tool.substr(start, end - start) == "apply_patch") return true;
    start = end + 1;
  }
  return false;
}

// Appends the header paths of `text` that `seen` does not hold yet: the paths of every add
// header in text order, then those of the update, delete and move headers.
void append_patch_paths(std::string_view text, std::vector<std::string_view>& out,
                        std::unordered_set<std::string_view>& seen) {
  // Every marker begins with "*** " and none can overlap itself, so one scan for that start
  // finds every occurrence of all four.
  std::array<std::vector<std::size_t>, kMarkers.size()> starts;
  for (std::size_t pos = text.find("*** "); pos != std::string_view::npos;
       pos = text.find("*** ", pos + 1)) {
    const std::string_view rest = text.substr(pos);
    for (std::size_t m = 0; m < kMarkers.size(); ++m) {
      if (rest.starts_with(kMarkers[m])) {
        starts[m].push_back(pos + kMarkers[m].size());
        break;
      }
    }
  }
  for (const auto& group : starts) {
    // The end found for one header serves every later header before it, which keeps a text
    // full of headers and no line end linear.
    std::size_t end_at = std::string_view::npos;
    bool end_known = false;
    for (std::size_t start : group) {
      if (!end_known || (end_at != std::string_view::npos && end_at < start)) {
        end_at = text.find_first_of(kPathEnd, start);
        end_known = true;
      }
      const std::size_t stop = end_at == std::string_view::npos ? text.size() : end_at;
      std::string_view path = utf8::trim(text.substr(start, stop - start));
      if (!path.empty() && seen.insert(path).second) out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> edited_paths(std::string_view tool, const json::Value& input) {
  std::vector<std::string> result;
  if (is_edit_tool(tool)) {
    if (!input.is_object()) return result;
    auto add = [&](const json::Value& object) {
      if (!object.is_object()) return;
      auto it = object.find("file_path");
      if (it == object.end() || !it->is_string()) return;
      const auto& path = it->get_ref<const std::string&>();
      if (result.empty() || result.back() != path) result.push_back(path);
    };
    add(input);
    if (auto it = input.find("notebook_path"); it != input.end() && it->is_string()) {
      const auto& path = it->get_ref<const std::string&>();
      if (result.empty() || result.back() != path) result.push_back(path);
    }
    if (auto it = input.find("edits"); it != input.end() && it->is_array()) {
      for (const auto& edit : *it) add(edit);
    }
    return result;
  }

  std::vector<std::string_view> strings;
  collect_strings(input, strings);
  bool patch = names_patch_tool(tool);
  for (std::size_t i = 0; !patch && i < strings.size(); ++i) {
    patch = strings[i].find(kBeginPatch) != std::string_view::npos;
  }
  if (!patch) return result;

  std::vector<std::string_view> paths;
  std::unordered_set<std::string_view> seen;
  for (auto text : strings) append_patch_paths(text, paths, seen);
  result.reserve(paths.size());
  for (auto path : paths) result.emplace_back(path);
  return result;
}

}  // namespace vq::derive::summary
