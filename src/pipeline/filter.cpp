#include "pipeline/filter.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::pipeline {

static_assert(filter::STRUCTURAL_KEYS.back() == "media_type");

namespace {

// A word character: a letter, mark, digit or connector (the underscore among them), ASCII or
// not. RE2's own \w and \b know ASCII only.
constexpr std::string_view kWordClass = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";
// Unicode White_Space; RE2's \s is ASCII only.
constexpr std::string_view kSpaceClass =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string expand(std::string_view pattern) {
  // "{WS}" inside a class stands for the white space characters.
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 4, "{WS}") == 0) {
      out += kSpaceClass;
      i += 4;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

struct RuleSpec {
  const char* name;
  bool keep_prefix;
  bool bounded;         // a word boundary before the match
  bool bounded_after;   // a word boundary after it
  const char* pattern;  // the credential itself, with the rule's own groups
};

// Vendor prefixes are the published ones of each kind of credential.
constexpr RuleSpec kRules[] = {
    {"private_key", false, false, false,
     "-----BEGIN[A-Z0-9 ]* PRIVATE KEY(?: BLOCK)?-----(?s:.)*?"
     "(?:-----END[A-Z0-9 ]* PRIVATE KEY(?: BLOCK)?-----|\\z)"},
    {"anthropic_key", false, true, false, "sk-ant-[A-Za-z0-9_-]{16,}"},
    {"openai_key", false, true, false, "sk-(?:proj-|svcacct-|admin-|None-)?[A-Za-z0-9_-]{20,}"},
    {"github_token", false, true, false,
     "(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,})"},
    {"aws_access_key", false, true, true, "(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}"},
    {"aws_secret_key", true, false, false,
     "((?i:aws_?secret_?(?:access_?)?key)['\"]?[{WS}]*[:=][{WS}]*['\"]?)[A-Za-z0-9/+=]{40}"},
    {"stripe_key", false, true, false, "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}"},
    {"slack_token", false, true, false, "xox[abposr]-[A-Za-z0-9-]{10,}"},
    {"google_api_key", false, true, false, "AIza[A-Za-z0-9_-]{35}"},
    {"jwt", false, true, false, "eyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}"},
    {"bearer_token", true, true, false, "((?i:bearer)[{WS}]+)[A-Za-z0-9._~+/-]{16,}=*"},
    {"url_password", true, true, false, "([A-Za-z][A-Za-z0-9+.-]*://[^/:@{WS}]+:)[^/@{WS}]+(@)"},
    {"password", true, true, false,
     "((?i:password|passwd|pwd|secret|client_secret|api_key|apikey|access_token|accesstoken|"
     "auth_token|authtoken|token)['\"]?[{WS}]*[:=][{WS}]*['\"]?)[^{WS}\"'&,;]{4,}"},
};

// The compiled forms: group 1 is the credential; the rule's own groups follow as 2 and 3. A
// boundary is one character of context (or an edge of the text) outside group 1.
std::string compiled_pattern(const RuleSpec& spec, bool with_leading_boundary) {
  const std::string word(kWordClass);
  std::string p;
  if (with_leading_boundary) p += "(?:^|[^" + word + "])";
  p += "(" + expand(spec.pattern) + ")";
  if (spec.bounded_after) p += "(?:$|[^" + word + "])";
  return p;
}

// Room for the DFA of the Unicode classes, so large texts never fall back to the slower (still
// linear) NFA for lack of memory.
constexpr std::int64_t kRegexMemory = std::int64_t{64} << 20;

std::shared_ptr<const RE2> compile(const std::string& pattern, const char* name) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemory);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "valid secret pattern %s: %s\n", name, re->error().c_str());
    std::abort();
  }
  return re;
}

std::vector<RedactionRule> build_rules() {
  std::vector<RedactionRule> rules;
  for (const RuleSpec& spec : kRules) {
    RedactionRule rule{spec.name, compile(compiled_pattern(spec, false), spec.name),
                       spec.keep_prefix, nullptr, spec.bounded_after};
    if (spec.bounded) rule.bounded = compile(compiled_pattern(spec, true), spec.name);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Whether any built-in rule can match anywhere in `text`: one scan of it, where the rules
// would take one each. Most texts hold no credential and are left at that. A text the scan
// cannot decide (its automaton ran out of memory) goes through the rules all the same.
bool any_rule_may_match(std::string_view text) {
  static const RE2::Set* const set = [] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kRegexMemory);
    auto* s = new RE2::Set(options, RE2::UNANCHORED);
    // The very patterns of the rules: no match here is no match of any rule.
    for (const RuleSpec& spec : kRules) {
      if (s->Add(compiled_pattern(spec, false), nullptr) < 0) {
        std::fprintf(stderr, "valid secret pattern %s\n", spec.name);
        std::abort();
      }
    }
    if (!s->Compile()) {
      std::fprintf(stderr, "secret patterns do not compile together\n");
      std::abort();
    }
    return s;
  }();
  RE2::Set::ErrorInfo error{};
  if (set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
  return error.kind != RE2::Set::kNoError;
}

const RE2& word_character() {
  static const RE2 re("[" + std::string(kWordClass) + "]");
  return re;
}

// The start of the UTF-8 character that ends at `end` (> 0); never more than four bytes back.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Whether the character that ends at `pos` is a word character (false at the start).
bool word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  const std::size_t start = last_char_start(text, pos);
  return RE2::FullMatch(re2::StringPiece(text.data() + start, pos - start), word_character());
}

// The leftmost match at or after `from`: `groups[1]` the credential, `groups[2]` and
// `groups[3]` the rule's own groups when it keeps a prefix.
bool find(const RedactionRule& rule, std::string_view text, std::size_t from,
          re2::StringPiece* groups) {
  const re2::StringPiece whole(text.data(), text.size());
  const int wanted = rule.keep_prefix ? 4 : 2;
  // When the whole match is the credential, ask for no groups: RE2 then never runs its slower
  // submatch engine over a long match.
  const bool whole_is_token = !rule.keep_prefix && !rule.bounded_after;
  if (!rule.pattern->Match(whole, from, text.size(), RE2::UNANCHORED, groups,
                           whole_is_token ? 1 : wanted)) {
    return false;
  }
  if (whole_is_token) groups[1] = groups[0];
  if (!rule.bounded) return true;
  const auto start = static_cast<std::size_t>(groups[1].data() - text.data());
  if (!word_before(text, start)) return true;
  // The first candidate sits inside a word, so the leftmost match with its boundary starts
  // later; the bounded form finds it in one more scan from there.
  return rule.bounded->Match(whole, start, text.size(), RE2::UNANCHORED, groups, wanted);
}

bool apply_rule(const RedactionRule& rule, std::string& text) {
  re2::StringPiece groups[4];
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (search <= text.size() && find(rule, text, search, groups)) {
    const std::size_t start = static_cast<std::size_t>(groups[1].data() - text.data());
    const std::size_t end = start + groups[1].size();
    bool replace = true;
    std::size_t prefix_end = start;
    if (rule.keep_prefix) {
      prefix_end = static_cast<std::size_t>(groups[2].data() - text.data()) + groups[2].size();
      // A value that an earlier rule already replaced keeps its marker.
      if (std::string_view(text).substr(prefix_end, end - prefix_end).starts_with("[REDACTED:")) {
        replace = false;
      }
    }
    if (replace) {
      if (!changed) out.reserve(text.size());
      changed = true;
      out.append(text, copied, prefix_end - copied);
      out += "[REDACTED:";
      out += rule.name;
      out += ']';
      if (rule.keep_prefix && groups[3].data() != nullptr) {
        out.append(groups[3].data(), groups[3].size());
      }
      copied = end;
    }
    // No rule matches empty text; never loop on the spot.
    search = end == start ? end + 1 : end;
  }
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

void reduce(json::Value& value, std::optional<std::string_view> key) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (key && filter::is_structural_key(*key)) {
      filter::redact_text(filter::rules(), text);
    } else {
      text = "[omitted " + std::to_string(utf8::count_scalars(text)) + " chars]";
    }
  } else if (value.is_array()) {
    for (json::Value& element : value) reduce(element, key);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) reduce(it.value(), it.key());
  }
}

void redact_meta(json::Value& meta) {
  if (!meta.is_object()) return;
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    // The delivery id is the program's own and must stay as it was sent to be found again.
    if (it.key() == schema::kDeliveryIdKey) continue;
    filter::redact(it.value());
  }
}

}  // namespace

namespace filter {

bool is_structural_key(std::string_view key) {
  return std::find(STRUCTURAL_KEYS.begin(), STRUCTURAL_KEYS.end(), key) != STRUCTURAL_KEYS.end();
}

const std::vector<RedactionRule>& rules() {
  static const std::vector<RedactionRule> compiled = build_rules();
  return compiled;
}

bool redact_text(const std::vector<RedactionRule>& rules, std::string& text) {
  if (&rules == &filter::rules() && !any_rule_may_match(text)) return false;
  bool changed = false;
  for (const RedactionRule& rule : rules) changed |= apply_rule(rule, text);
  return changed;
}

void redact(json::Value& value) {
  if (value.is_string()) {
    redact_text(rules(), value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (json::Value& element : value) redact(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) redact(it.value());
  }
}

void metadata_only(json::Value& value, std::optional<std::string_view> key) {
  reduce(value, key);
}

schema::Envelope apply(schema::ContentLevel level, schema::Envelope envelope) {
  switch (level) {
    case schema::ContentLevel::Full:
      break;
    case schema::ContentLevel::Redacted:
      redact(envelope.payload);
      redact_meta(envelope.meta);
      break;
    case schema::ContentLevel::Metadata:
      metadata_only(envelope.payload, std::nullopt);
      redact_meta(envelope.meta);
      break;
  }
  return envelope;
}

}  // namespace filter
}  // namespace vq::pipeline
