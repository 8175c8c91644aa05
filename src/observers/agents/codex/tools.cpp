#include "observers/agents/codex/tools.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "base/time.hpp"
#include "observers/agents/payload.hpp"
#include "observers/agents/steps.hpp"
#include "observers/normalizers/classify.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers::codex {

using schema::Envelope;
using schema::Event;

namespace {

using agents::as_i64;
using agents::field;

// A text that parses as one JSON document, else none.
std::optional<json::Value> parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Milliseconds since the epoch as a time, within the years the time module reads.
std::optional<time::Instant> millis_time(const json::Value& value) {
  const std::optional<std::int64_t> ms = as_i64(value);
  if (!ms) return std::nullopt;
  static const std::int64_t kFirst = time::days_from_civil(-262143, 1, 1) * 86400;
  static const std::int64_t kLast = time::days_from_civil(262142, 12, 31) * 86400 + 86399;
  std::int64_t secs = *ms / 1000;
  std::int64_t rest = *ms % 1000;
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  if (secs < kFirst || secs > kLast) return std::nullopt;
  return time::Instant{secs, static_cast<std::uint32_t>(rest * 1'000'000)};
}

void add_ref(std::vector<Event>& events, std::string_view key, std::string_view value) {
  for (Event& e : events) e.refs.insert_or_assign(std::string(key), std::string(value));
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value list = json::Value::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

// "-" and digits right after a marker that read as one signed 64-bit number.
std::optional<std::int64_t> number_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view run = text.substr(at + marker.size());
  std::size_t n = 0;
  while (n < run.size() && (run[n] == '-' || (run[n] >= '0' && run[n] <= '9'))) ++n;
  run = run.substr(0, n);
  const std::string_view digits = !run.empty() && run.front() == '-' ? run.substr(1) : run;
  if (digits.empty() || digits.find('-') != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

}  // namespace

ToolCall tool_call_of(const json::Value& item, std::string_view item_type) {
  json::Value input;
  for (std::string_view key : {"arguments", "input", "action"}) {
    if (item.is_object() && item.contains(key)) {
      input = item[std::string(key)];
      break;
    }
  }
  if (input.is_string()) {
    if (auto parsed = parse_json(input.get_ref<const std::string&>())) input = std::move(*parsed);
  }
  ToolCall call{lib::get_str(item, "name").value_or(std::string(item_type)), std::move(input),
                false};
  if (!call.input.is_string()) return call;
  const std::string text = call.input.get<std::string>();
  if (call.name == "apply_patch") {
    call.input = {{"patch", text}, {"files", text_list(patch_files(text))}};
  } else if (call.name == "exec") {
    const std::vector<std::string> tools = code_mode_tools(text);
    if (!tools.empty()) {
      call.name.clear();
      for (const std::string& t : tools) {
        if (!call.name.empty()) call.name.push_back('+');
        call.name += t;
      }
    }
    call.input = {
        {"code", text}, {"tools", text_list(tools)}, {"files", text_list(patch_files(text))}};
    call.code_mode = true;
  }
  return call;
}

std::vector<std::string> code_mode_tools(std::string_view code) {
  static constexpr std::string_view kPrefix = "tools.";
  std::vector<std::string> tools;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t at = code.find(kPrefix); at != std::string_view::npos;
       at = code.find(kPrefix, at + kPrefix.size())) {
    const std::size_t from = at + kPrefix.size();
    std::size_t end = from;
    while (end < code.size() && word(code[end])) ++end;
    if (end == from || end >= code.size() || code[end] != '(') continue;
    std::string name(code.substr(from, end - from));
    if (std::find(tools.begin(), tools.end(), name) == tools.end())
      tools.push_back(std::move(name));
  }
  if (code.find("*** Begin Patch") != std::string_view::npos &&
      std::find(tools.begin(), tools.end(), "apply_patch") == tools.end())
    tools.emplace_back("apply_patch");
  return tools;
}

std::vector<std::string> patch_files(std::string_view text) {
  std::vector<std::string> files;
  for (std::string_view marker :
       {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "}) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + marker.size())) {
      std::string_view path = text.substr(at + marker.size());
      path = utf8::trim(path.substr(0, path.find_first_of("\"'\\`\n")));
      if (path.empty()) continue;
      if (std::find(files.begin(), files.end(), path) == files.end()) files.emplace_back(path);
    }
  }
  return files;
}

ExecOutput exec_output(const json::Value& output) {
  ExecOutput out{true, output.is_string() ? output.get<std::string>() : util::value_text(output)};
  if (auto parsed = parse_json(out.text)) {
    const json::Value& metadata = field(*parsed, "metadata");
    if (auto code = as_i64(field(metadata, "exit_code"))) {
      out.ok = *code == 0;
      if (auto text = lib::get_str(*parsed, "output")) out.text = std::move(*text);
      return out;
    }
  }
  for (std::string_view marker : {"Process exited with code ", "Exit code: ", "exit code "}) {
    if (auto code = number_after(out.text, marker)) {
      out.ok = *code == 0;
      return out;
    }
  }
  const std::string_view t = out.text;
  out.ok = !(t.substr(0, 13) == "Script failed" || t.substr(0, 6) == "Error:");
  return out;
}

std::vector<Event> tool_call_line(const Envelope& envelope, ThreadState& thread,
                                  RolloutState& rollout, const json::Value& item,
                                  std::string_view item_type, std::string_view turn) {
  const std::optional<std::string> call_id = lib::get_str(item, "call_id");
  ToolCall call = tool_call_of(item, item_type);
  std::vector<Event> events =
      claude_code::tool_call_events(envelope, thread, call_id, call.name, call.input);
  if (call.code_mode) {
    add_ref(events, "container", "code_mode");
    if (thread.hook_tool_turns.contains(std::string(turn))) add_ref(events, "hook_tools", "true");
  }
  if (call_id) {
    rollout.call_names.insert_or_assign(*call_id, call.name);
    if (call.code_mode) rollout.code_mode_calls.insert(*call_id);
  }
  return events;
}

std::vector<Event> tool_output_line(const Envelope& envelope, ThreadState& thread,
                                    RolloutState& rollout, const json::Value& item) {
  const std::optional<std::string> call_id = lib::get_str(item, "call_id");
  ExecOutput output = exec_output(field(item, "output"));
  std::optional<std::string> name;
  if (call_id) {
    auto known = rollout.call_names.find(*call_id);
    if (known != rollout.call_names.end()) name = known->second;
  }
  std::vector<Event> events = claude_code::tool_result_events(
      envelope, thread, call_id, std::move(name), output.ok, output.text);
  if (call_id && rollout.code_mode_calls.count(*call_id) != 0)
    add_ref(events, "container", "code_mode");
  return events;
}

std::vector<Event> item_completed(const Envelope& envelope, ThreadState& thread,
                                  const json::Value& record) {
  if (!record.is_object() || !record.contains("item")) return {};
  const json::Value& item = record["item"];
  const std::optional<std::string> id = lib::get_str(item, "id");
  const std::optional<time::Instant> start = millis_time(field(record, "started_at_ms"));
  const std::optional<time::Instant> end = millis_time(field(record, "completed_at_ms"));
  const std::string status = lib::get_str(item, "status").value_or("");
  const std::string type = lib::get_str(item, "type").value_or("");

  std::string name;
  json::Value input;
  bool ok = true;
  std::string text;
  if (type == "FileChange") {
    name = "apply_patch";
    const json::Value& changes = field(item, "changes");
    json::Value files = json::Value::array();
    // Object keys come out of the value in ascending byte order already.
    if (changes.is_object())
      for (auto it = changes.begin(); it != changes.end(); ++it) files.push_back(it.key());
    input = {{"files", std::move(files)}, {"changes", changes}};
    ok = status == "completed";
  } else if (type == "CommandExecution") {
    name = "Bash";
    const std::string command =
        util::shell_command_of("Bash", {{"command", field(item, "command")}}).value_or("");
    std::optional<std::string> cwd = lib::get_str(item, "cwd");
    if (cwd && cwd->rfind("file://", 0) == 0) cwd->erase(0, 7);
    input = {{"command", command}, {"cwd", cwd ? json::Value(*cwd) : json::Value()}};
    const std::optional<std::int64_t> code = as_i64(field(item, "exit_code"));
    ok = status != "failed" && !(code && *code != 0);
    text = lib::get_str(item, "aggregated_output").value_or("");
  } else {
    return {};
  }

  std::vector<Event> events = claude_code::tool_call_events(envelope, thread, id, name, input);
  if (start)
    for (Event& e : events) e.ts = *start;
  std::vector<Event> results =
      claude_code::tool_result_events(envelope, thread, id, name, ok, text);
  for (Event& e : results) {
    if (end) e.ts = *end;
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace vq::observers::codex
