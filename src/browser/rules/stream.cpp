#include "browser/rules/stream.hpp"

#include <nlohmann/json.hpp>
#include <span>

#include "base/json/json_reader.hpp"
#include "base/text/decimal.hpp"
#include "base/text/utf8.hpp"

namespace vq::browser::adapter {

namespace {

std::optional<json::Value> read_json(std::string_view text) {
  auto value = json::parse(text, json::Input::Bytes);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// Lines end at "\n"; one "\r" before it, or at the very end, is dropped; the text after the
// last "\n" is a last line.
template <class F>
void for_each_line(std::string_view body, F&& line) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = body.find('\n', start);
    std::string_view l = body.substr(start, nl == std::string_view::npos ? body.npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// `text` with every "~" followed by `code` replaced by `by`.
std::string unescape(std::string_view text, char code, char by) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '~' && i + 1 < text.size() && text[i + 1] == code) {
      out += by;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An unsigned decimal: an optional "+", then digits only, without overflow.
std::optional<std::size_t> unsigned_token(std::string_view t) {
  return decimal::parse_unsigned(t);
}

// Array positions of the standard lookup: "0" or digits without a leading zero or sign.
std::optional<std::size_t> plain_index(std::string_view t) {
  if (t.empty() || (t.size() > 1 && t.front() == '0') || t.front() == '+') return std::nullopt;
  return unsigned_token(t);
}

// RFC 6901 lookup, creating nothing.
json::Value* lookup(json::Value& doc, std::span<const std::string> tokens) {
  json::Value* cur = &doc;
  for (const std::string& t : tokens) {
    if (cur->is_object()) {
      auto it = cur->find(t);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto i = plain_index(t);
      if (!i || *i >= cur->size()) return nullptr;
      cur = &(*cur)[*i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

struct Shape {
  std::size_t nodes = 0;
  std::size_t depth = 0;  // nesting of arrays and objects; 0 for a scalar
};

// Counted without recursion, so that no value can run the stack out here.
Shape shape_of(const json::Value& v) {
  Shape out;
  if (!v.is_array() && !v.is_object()) return {1, 0};
  std::vector<std::pair<const json::Value*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    ++out.nodes;
    if (cur->is_array() || cur->is_object()) {
      out.depth = std::max(out.depth, depth + 1);
      for (const json::Value& e : *cur) todo.emplace_back(&e, depth + 1);
    }
  }
  return out;
}

// Whether `value` may be written `containers` containers deep: the document stays within the
// reader's nesting and the replay within its node budget. Spends the budget when it may.
bool admit(PatchState& state, std::size_t containers, const json::Value& value) {
  const Shape s = shape_of(value);
  if (containers + s.depth > kMaxReplayDepth) return false;
  if (s.nodes > kMaxReplayNodes - state.nodes_created) return false;
  state.nodes_created += s.nodes;
  return true;
}

}  // namespace

namespace {
void apply_op_tokens(PatchState& state, const std::vector<std::string>& tokens,
                     std::string_view name, const json::Value& value);
}  // namespace

// ---- chunks

void finish_sse_event(std::optional<std::string>& pending, std::vector<json::Value>& chunks) {
  if (!pending) return;
  std::string text = std::move(*pending);
  pending.reset();
  if (utf8::trim(text) == "[DONE]") return;
  if (auto v = read_json(text)) {
    chunks.push_back(std::move(*v));
  } else {
    chunks.emplace_back(std::move(text));
  }
}

std::vector<json::Value> sse_chunks(std::string_view body) {
  std::vector<json::Value> chunks;
  std::optional<std::string> pending;
  bool any_data = false;
  for_each_line(body, [&](std::string_view line) {
    if (line.empty()) {
      finish_sse_event(pending, chunks);
    } else if (line.size() >= 5 && line.starts_with("data:")) {
      any_data = true;
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (pending) {
        *pending += '\n';
        *pending += value;
      } else {
        pending.emplace(value);
      }
    }
  });
  finish_sse_event(pending, chunks);
  if (!any_data) return json_lines(body);
  return chunks;
}

std::vector<json::Value> json_lines(std::string_view body) {
  std::vector<json::Value> out;
  for_each_line(body, [&](std::string_view line) {
    if (utf8::trim(line).empty()) return;
    if (auto v = read_json(line)) out.push_back(std::move(*v));
  });
  return out;
}

// ---- pointers

std::vector<std::string> parse_json_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  std::size_t slash = pointer.find('/');
  while (slash != std::string_view::npos) {
    const std::size_t next = pointer.find('/', slash + 1);
    std::string_view piece = pointer.substr(slash + 1, next == pointer.npos ? pointer.npos
                                                                              : next - slash - 1);
    // "~1" first, then "~0": "~01" stays "~1".
    std::string u = unescape(unescape(piece, '1', '/'), '0', '~');
    tokens.push_back(std::move(u));
    slash = next;
  }
  return tokens;
}

namespace {
json::Value* slot_of(PatchState& state, const std::vector<std::string>& tokens) {
  // Each token goes one container deeper.
  if (tokens.size() > kMaxReplayDepth) return nullptr;
  json::Value* cur = &state.doc;
  for (const std::string& t : tokens) {
    if (cur->is_null()) {
      *cur = unsigned_token(t) ? json::Value::array() : json::Value::object();
    }
    if (cur->is_object()) {
      auto it = cur->find(t);
      if (it == cur->end()) {
        if (state.nodes_created >= kMaxReplayNodes) return nullptr;
        ++state.nodes_created;
        it = cur->emplace(t, nullptr).first;
      }
      cur = &*it;
    } else if (cur->is_array()) {
      const std::size_t len = cur->size();
      std::size_t i = 0;
      if (t == "-") {
        i = len;
      } else if (auto n = unsigned_token(t)) {
        i = *n;
      } else {
        return nullptr;
      }
      if (i > len + 1024) return nullptr;
      if (i >= len) {
        const std::size_t pad = i + 1 - len;
        if (pad > kMaxReplayNodes - state.nodes_created) return nullptr;
        state.nodes_created += pad;
        for (std::size_t k = 0; k < pad; ++k) cur->push_back(nullptr);
      }
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}
}  // namespace

// ---- operations

void apply_patch_op(PatchState& state, std::string_view pointer, std::string_view name,
                    const json::Value& value) {
  apply_op_tokens(state, parse_json_pointer(pointer), name, value);
}

namespace {
void apply_op_tokens(PatchState& state, const std::vector<std::string>& tokens,
                     std::string_view name, const json::Value& value) {
  const std::size_t depth = tokens.size();
  if (name == "add") {
    if (!tokens.empty()) {
      json::Value* parent =
          lookup(state.doc, std::span<const std::string>(tokens).first(tokens.size() - 1));
      if (parent && parent->is_array()) {
        const std::string& last = tokens.back();
        std::optional<std::size_t> at =
            last == "-" ? std::optional<std::size_t>(parent->size()) : unsigned_token(last);
        if (at && *at <= parent->size() && admit(state, depth, value)) {
          parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*at), value);
        }
        return;
      }
    }
    json::Value* slot = slot_of(state, tokens);
    if (slot && admit(state, depth, value)) *slot = value;
  } else if (name == "append") {
    json::Value* slot = slot_of(state, tokens);
    if (!slot) return;
    if (slot->is_array()) {
      if (value.is_array()) {
        for (const json::Value& e : value) {
          if (admit(state, depth + 1, e)) slot->push_back(e);
        }
      } else if (admit(state, depth + 1, value)) {
        slot->push_back(value);
      }
    } else if (slot->is_string()) {
      if (value.is_string()) {
        slot->get_ref<std::string&>() += value.get_ref<const std::string&>();
      }
    } else if (slot->is_null()) {
      if (admit(state, depth, value)) *slot = value;
    }
  } else if (name == "remove") {
    if (tokens.empty()) return;
    json::Value* parent =
        lookup(state.doc, std::span<const std::string>(tokens).first(tokens.size() - 1));
    if (!parent) return;
    if (parent->is_array()) {
      auto at = unsigned_token(tokens.back());
      if (at && *at < parent->size()) parent->erase(static_cast<std::size_t>(*at));
    } else if (parent->is_object()) {
      parent->erase(tokens.back());
    }
  } else if (name == "replace") {
    json::Value* slot = slot_of(state, tokens);
    if (slot && admit(state, depth, value)) *slot = value;
  } else if (name == "truncate") {
    json::Value* slot = slot_of(state, tokens);
    if (!slot || !value.is_number_unsigned()) return;
    const auto n = value.get<std::uint64_t>();
    if (slot->is_array()) {
      if (slot->size() > n) {
        slot->erase(slot->begin() + static_cast<std::ptrdiff_t>(n), slot->end());
      }
    } else if (slot->is_string()) {
      std::string& s = slot->get_ref<std::string&>();
      s.resize(utf8::first_scalars(s, static_cast<std::size_t>(n)).size());
    }
  }
}

}  // namespace

void apply_patch_list(PatchState& state, const json::Value& list) {
  if (!list.is_array()) return;
  for (const json::Value& op : list) {
    if (!op.is_object()) continue;
    auto p = op.find("p");
    auto o = op.find("o");
    auto v = op.find("v");
    if (p == op.end() || !p->is_string() || o == op.end() || !o->is_string() || v == op.end()) {
      continue;
    }
    const std::string& pointer = p->get_ref<const std::string&>();
    const std::string& name = o->get_ref<const std::string&>();
    PatchOp applied{pointer, name, parse_json_pointer(pointer)};
    apply_op_tokens(state, applied.tokens, name, *v);
    state.previous = std::move(applied);
  }
}

json::Value apply_patch_delta(const std::vector<json::Value>& chunks) {
  PatchState state;
  for (const json::Value& chunk : chunks) {
    if (!chunk.is_object()) continue;
    auto v_it = chunk.find("v");
    if (v_it == chunk.end()) continue;
    const json::Value& v = *v_it;
    auto p_it = chunk.find("p");
    auto o_it = chunk.find("o");
    const std::string* p =
        p_it != chunk.end() && p_it->is_string() ? &p_it->get_ref<const std::string&>() : nullptr;
    const std::string* o =
        o_it != chunk.end() && o_it->is_string() ? &o_it->get_ref<const std::string&>() : nullptr;

    if (o && *o == "patch") {
      apply_patch_list(state, v);
    } else if (p) {
      PatchOp op{*p, o ? *o : state.previous ? state.previous->name : "replace",
                 parse_json_pointer(*p)};
      apply_op_tokens(state, op.tokens, op.name, v);
      state.previous = std::move(op);
    } else {
      bool all_ops = v.is_array();
      if (all_ops) {
        for (const json::Value& e : v) {
          if (!e.is_object() || !e.contains("p") || !e.contains("o")) {
            all_ops = false;
            break;
          }
        }
      }
      if (all_ops) {
        apply_patch_list(state, v);
      } else if (state.previous) {
        // apply_patch_op leaves the previous operation alone.
        apply_op_tokens(state, state.previous->tokens, state.previous->name, v);
      } else if (v.is_object()) {
        if (admit(state, 0, v)) {
          state.doc = v;
          state.previous = PatchOp{"", "add", {}};
        }
      }
    }
  }
  return std::move(state.doc);
}

}  // namespace vq::browser::adapter
