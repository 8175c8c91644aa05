// The request side of a model call relayed by the gateway: what of the resent conversation is
// new in this request (system texts, injected texts, returned tool results, the newest user
// prompt and its turn), for the Anthropic Messages, OpenAI Responses and Chat Completions
// shapes, and the removal of agent-injected text from user prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vq::observers::gateway {

// Part types that count as text, per reader.
using PartTypes = std::span<const std::string_view>;
inline constexpr std::string_view kWideParts[] = {"input_text", "text", "output_text"};
inline constexpr std::string_view kAnswerParts[] = {"text", "output_text"};
inline constexpr std::string_view kAnthropicParts[] = {"text"};

struct ToolResult {
  std::string tool_use_id;
  std::optional<std::string> name;
  bool ok = true;
};

struct LatestPrompt {
  std::string text;                   // the candidate's own text, injected pieces cut out
  std::vector<std::string> injected;  // the pieces cut out of it
};

struct PromptView {
  std::vector<std::string> system_texts;
  std::vector<std::string> injected_texts;
  std::vector<ToolResult> tool_results;
  std::optional<LatestPrompt> latest;
  std::uint64_t turn = 0;  // user messages with own text, the newest included
};

// The texts of a message content: a string is one text; an array gives the `text` of each
// element whose `type` is absent, not a text, or one of `allowed`.
std::vector<std::string> content_texts(const json::Value* content, PartTypes allowed);

struct Stripped {
  std::string kept;  // the kept parts, each trimmed, joined with a blank line
  std::vector<std::string> injected;
};

// Splits prompt pieces into the candidate's text and what the agent injected: a piece that
// starts with an injection marker is injected whole; "<system-reminder>" blocks inside a piece
// are cut out of it.
Stripped strip_injected(const std::vector<std::string>& pieces);

// Whether a content keeps text of its own once injected pieces are cut out.
bool has_real_text(const json::Value* content, PartTypes allowed);

// The user messages with text of their own among the items of a Responses input.
std::uint64_t count_user_prompts(const std::vector<const json::Value*>& items);

// The prompt view of a request of the API kind; an empty view for kinds other than the three.
PromptView read_request(std::string_view api, const json::Value& request);

}  // namespace vq::observers::gateway
