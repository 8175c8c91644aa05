// Which envelopes belong to the session. Envelopes of the three agent integrations name the
// agent's conversation and, depending on the envelope, its working directory, transcript file or
// workspace folders; conversations that work in the workspace are kept, others are discarded,
// and envelopes that cannot be decided yet are held until a later envelope of the same
// conversation (or transcript file) decides them. Every other source always belongs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/text/path_rules.hpp"
#include "platform/folder_match.hpp"
#include "platform/system.hpp"
#include "schema/envelope.hpp"

namespace vq::pipeline {

// What a held envelope waits for: a decision on its conversation, or on its transcript file.
struct PendingId {
  std::string source;
  std::string id;
  friend bool operator==(const PendingId&, const PendingId&) = default;
};
struct PendingFile {
  std::string path;  // normalised
  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};
using PendingKey = std::variant<PendingId, PendingFile>;

struct PendingEnvelope {
  PendingKey key;
  schema::Envelope envelope;  // as received
  std::size_t bytes = 0;      // what it weighs against the held bytes' bound
};

struct ScopeVerdict {
  enum class Kind { In, Out, Undecided };
  Kind kind = Kind::In;
  std::optional<PendingKey> key;  // for Undecided

  static ScopeVerdict in() { return {Kind::In, std::nullopt}; }
  static ScopeVerdict out() { return {Kind::Out, std::nullopt}; }
  static ScopeVerdict undecided(PendingKey key) { return {Kind::Undecided, std::move(key)}; }
};

class Scope {
 public:
  // Held at most: envelopes, and bytes of their JSON form. The newest envelope is always held,
  // whatever its size.
  static constexpr std::size_t kMaxPending = 10000;
  static constexpr std::size_t kMaxPendingBytes = std::size_t{128} << 20;

  // Held envelopes that newer ones pushed out, by source: past the count, or past the bytes.
  struct Overflow {
    std::map<std::string, std::uint64_t> by_count;
    std::map<std::string, std::uint64_t> by_bytes;
    // The delivery ids of those counted in each, for the record that counts them.
    std::vector<std::string> count_ids;
    std::vector<std::string> bytes_ids;
    bool empty() const { return by_count.empty() && by_bytes.empty(); }
  };

  // A scope without roots: every envelope belongs.
  Scope() = default;
  // A scope for the workspace at `root`: the root as given and, when it differs, its canonical
  // form, both in the normal path form (and, where the system keeps short names, the long form
  // of the root). Paths are compared by `rules`; under Windows rules, a path the text does not
  // place is judged by `probe` (each part the file system's where not given): its short names
  // expanded, then the identity of its folders, so another drive letter for the workspace is
  // the workspace.
  static Scope from_config(const std::filesystem::path& root,
                           PathRules rules = platform::kPathRules,
                           platform::FolderProbe probe = {});

  // The verdict on one envelope. Records the decisions it reaches; holds and counts nothing.
  ScopeVerdict classify(const schema::Envelope& envelope);
  // Classifies, counts, holds or discards `envelope`; returns what this call releases, in
  // journal order: the envelope itself when it belongs, then the held envelopes its decision
  // (or an earlier one) settled, oldest first. `verdict`, when given, receives the verdict on
  // the envelope itself.
  std::vector<schema::Envelope> admit(schema::Envelope envelope,
                                      ScopeVerdict::Kind* verdict = nullptr);
  // Discards every held envelope; returns how many.
  std::uint64_t drop_pending();
  // The envelopes judged not to belong since the last call, counted by source; the tally starts
  // again from none.
  std::map<std::string, std::uint64_t> take_out_of_scope() {
    return std::exchange(out_by_source_, {});
  }
  // The held envelopes that newer ones pushed out of the full queue since the last call, counted
  // by source; the tally starts again from none.
  Overflow take_overflow() { return std::exchange(overflow_, {}); }
  // How many delivery ids the overflow not yet taken lists.
  std::size_t overflow_ids() const {
    return overflow_.count_ids.size() + overflow_.bytes_ids.size();
  }
  // Other bounds for what is held (for tests that reach them without holding that much).
  void limit_held(std::size_t envelopes, std::size_t bytes) {
    max_pending_ = envelopes;
    max_pending_bytes_ = bytes;
  }

  // Whether a path lies at or under one of the roots (always, without roots).
  bool in_workspace(std::string_view path) const;

  const std::vector<std::string>& roots() const { return roots_; }
  const std::vector<std::string>& project_names() const { return project_names_; }
  std::size_t pending() const { return pending_.size(); }
  // What the held envelopes weigh, in bytes of their JSON form.
  std::size_t pending_bytes() const { return pending_bytes_; }
  std::size_t max_pending() const { return max_pending_; }
  std::size_t max_pending_bytes() const { return max_pending_bytes_; }
  // The held envelopes, oldest first, as they were received.
  const std::deque<PendingEnvelope>& held() const { return pending_; }
  std::uint64_t admitted() const { return admitted_; }
  std::uint64_t out_of_scope() const { return out_of_scope_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  enum class Decision { In, Out, Undecided };
  struct IdHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
  };

  // The key under which a normalised transcript path is recorded.
  std::string file_key(std::string_view normalized) const;
  Decision claude_project_check(std::string_view file, std::optional<std::string_view> cwd) const;
  std::optional<bool> recorded(const PendingKey& key) const;

  std::vector<std::string> roots_;
  std::vector<std::string> project_names_;
  PathRules rules_ = platform::kPathRules;
  // The roots, and the file system's judgement of paths their text does not place.
  platform::FolderMatch folders_;
  std::deque<PendingEnvelope> pending_;
  std::unordered_map<std::pair<std::string, std::string>, bool, IdHash> known_ids_;
  std::unordered_map<std::string, bool> known_files_;
  std::size_t max_pending_ = kMaxPending;
  std::size_t max_pending_bytes_ = kMaxPendingBytes;
  std::size_t pending_bytes_ = 0;
  // A decision was recorded since the queue was last examined. Held keys were undecided when
  // they were held, so without a new decision no held envelope can be released.
  bool decided_since_pass_ = false;
  std::uint64_t admitted_ = 0;
  std::uint64_t out_of_scope_ = 0;
  std::uint64_t dropped_ = 0;
  Overflow overflow_;  // pushed out, not yet taken
  // The delivery ids of the envelopes pushed out: a second copy of one (its sender spooled it
  // too) is pushed out uncounted, so each count is of distinct deliveries.
  std::unordered_set<std::string> pushed_out_ids_;
  std::map<std::string, std::uint64_t> out_by_source_;  // judged out, not yet taken
};

namespace scope {

// The scope's path form: "\" becomes "/", empty components after the first and "." are
// dropped, and ".." removes the component before it unless that is the first one or itself a
// "..". Letter case and everything else stay.
std::string normalize_path(std::string_view text);

}  // namespace scope
}  // namespace vq::pipeline
