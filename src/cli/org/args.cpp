#include "cli/org/args.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/text/utf8.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/org/output.hpp"
#include "cli/ui/streams.hpp"

namespace vq::cli::org {

OrgError usage_failure(std::string message) {
  return OrgError::make("usage", std::move(message));
}

OrgResult<std::string> required_word(const OptionText& word, std::string_view what) {
  if (!word) return usage_failure("missing " + std::string(what));
  return *word;
}

void push_filter(QueryPairs& query, const OptionText& value, std::string_view name) {
  if (value) query.emplace_back(std::string(name), *value);
}

OrgResult<void> check_choice(std::string_view option, std::string_view value,
                             std::initializer_list<std::string_view> choices) {
  std::string joined;
  for (auto choice : choices) {
    if (choice == value) return {};
    if (!joined.empty()) joined += ", ";
    joined += choice;
  }
  return usage_failure("--" + std::string(option) + " " + std::string(value) + " is not one of " +
                       joined);
}

OrgResult<void> push_choice_filter(QueryPairs& query, std::string_view option,
                                   const OptionText& value,
                                   std::initializer_list<std::string_view> choices) {
  if (!value) return {};
  VQ_TRY(check_choice(option, *value, choices));
  query.emplace_back(std::string(option), *value);
  return {};
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

OrgResult<QueryPairs> paging_query(const ListOptions& options) {
  QueryPairs query;
  if (options.limit) {
    auto limit = parse_u32(*options.limit);
    if (!limit || *limit < 1 || *limit > 100) return usage_failure("--limit must be 1 to 100");
    query.emplace_back("limit", std::to_string(*limit));
  }
  if (options.cursor) query.emplace_back("cursor", *options.cursor);
  return query;
}

OrgResult<nlohmann::json> assessment_ids(std::string_view value) {
  nlohmann::json ids = nlohmann::json::array();
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view piece = utf8::trim(value.substr(start, comma - start));
    if (!piece.empty()) ids.push_back(std::string(piece));
    start = comma + 1;
  }
  if (ids.empty()) return usage_failure("--assessments lists assessment ids: asm_1,asm_2");
  return ids;
}

OrgError stdin_failure(std::string_view error) {
  return usage_failure("read stdin: " + std::string(error));
}

OrgResult<OrgContext> open_context(const session::DataHome& home, const OrgOptions& options,
                                   platform::Terminal& terminal) {
  ::vq::org::OrgContextOptions opening;
  opening.api = options.api;
  opening.token.token = options.token;
  opening.token.org = nonempty(options.org);
  opening.json = options.json;
  VQ_ASSIGN(OrgContext context, ::vq::org::open_org_context(home, opening));
  const Ui detected = Ui::detect(terminal);
  context.width = detected.width;
  context.unicode = detected.unicode;
  return context;
}

Ui ui_of(const OrgContext& context, platform::Terminal& terminal) {
  return Ui::make(context.width, context.unicode, context.json, terminal);
}

OrgResult<bool> confirm_destructive(const OrgContext& context, const ConfirmOptions& options,
                                    std::string_view question, const nlohmann::json& target,
                                    platform::Terminal& terminal) {
  const Ui ui = ui_of(context, terminal);
  if (options.dry_run) {
    if (context.json) {
      cmds::print_json({{"dry_run", true}, {"target", target}}, terminal);
    } else {
      ui::write_text(
          platform::Stream::Out,
          ui::glyph(ui, ui::GlyphKind::Bullet) + " Would: " + std::string(question) + "\n",
          terminal);
    }
    return false;
  }
  if (options.yes) return true;
  if (!terminal.is_terminal(platform::Stream::In) || !terminal.is_terminal(platform::Stream::Out) ||
      context.json) {
    return usage_failure(
        "this can't be undone: pass --yes to go ahead (or --dry-run to see what it would do)");
  }
  if (ui::confirm(question, terminal)) return true;
  ui::write_text(platform::Stream::Out, "Nothing changed.\n", terminal);
  return false;
}

}  // namespace vq::cli::org
