// Random sessions for holding the indexed editor model and the running summary to the plain
// rules: editor, agent and watcher events over a few paths that match one another in every way
// the rules know, with times that mostly move on, sometimes jump past the idle cut-off and
// sometimes go back.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "derive/event_fixture.hpp"

namespace vq::derive::fixture {

using schema::LineRange;

struct Generator {
  std::mt19937_64 rng;
  bool wide_ranges;
  std::int64_t clock_ms = 0;
  // The lines many_reviews_event shows and changes: `lines` of them from `first_line` on, or
  // with `next_to_shown` every other one of them and now and then the line next to one shown
  // before, so that lists fill soon, ranges join and a full list is shown the line right after
  // its last range.
  std::uint32_t first_line = 0;
  std::uint32_t lines = 3000;
  bool next_to_shown = false;
  std::uint32_t shown_width = 40;  // a shown range ends fewer lines than this past its first
  std::vector<std::uint32_t> shown_lines;

  explicit Generator(std::uint64_t seed, bool wide) : rng(seed), wide_ranges(wide) {}

  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }

  std::string path() {
    static const char* paths[] = {"a.rs",      "./a.rs",     "src/a.rs", "/w/src/a.rs",
                                  "src\\a.rs", "b.rs",       "/w/b.rs",  "c/d/e.rs",
                                  "d/e.rs",    "./src/a.rs", "",         "x/"};
    return paths[pick(12)];
  }

  std::vector<LineRange> ranges() {
    std::vector<LineRange> out;
    int n = wide_ranges ? 1 + pick(40) : 1 + pick(3);
    std::uint32_t span = wide_ranges ? 3000 : 60;
    for (int i = 0; i < n; ++i) {
      std::uint32_t first = static_cast<std::uint32_t>(pick(static_cast<int>(span)));
      std::uint32_t last = first + static_cast<std::uint32_t>(pick(wide_ranges ? 3 : 12));
      if (pick(40) == 0) std::swap(first, last);  // now and then an inverted range
      out.push_back({first, last});
    }
    return out;
  }

  Instant next_time() {
    int r = pick(100);
    if (r < 70) {
      clock_ms += pick(5000);
    } else if (r < 85) {
      clock_ms += pick(3);
    } else if (r < 93) {
      clock_ms += 290000 + pick(20000);
    } else {
      clock_ms -= pick(20000);  // out of order
    }
    return now();
  }

  Instant now() const {
    return Instant{1704103200 + clock_ms / 1000,
                   static_cast<std::uint32_t>(((clock_ms % 1000 + 1000) % 1000) * 1000000)};
  }

  Event event() {
    Instant ts = next_time();
    std::string id = "t" + std::to_string(pick(6));
    switch (pick(14)) {
      case 0:
        return focus(ts, pick(6) ? std::optional(path()) : std::nullopt, pick(3) == 0);
      case 1:
        return visible(ts, path(), ranges());
      case 2:
        return tab(ts);
      case 3:
        return save(ts, path());
      case 4:
      case 5:
        return file_change(ts, path(), ranges());
      case 6:
        return window(ts, pick(2) == 0);
      case 7:
      case 8:
        return edit(ts, path(), pick(4) ? std::optional(id) : std::nullopt);
      case 9:
        return tool_call(
            ts, "MultiEdit",
            nlohmann::json{{"file_path", path()},
                           {"edits", {{{"file_path", path()}}, {{"file_path", path()}}}}},
            id);
      case 10:
        return tool_call(ts, "Bash", nlohmann::json{{"command", "ls"}}, id,
                         pick(2) ? schema::ToolCategory::Host : schema::ToolCategory::Work);
      case 11:
        return tool_result(ts, pick(5) ? std::optional(id) : std::nullopt, pick(2) == 0);
      case 12:
        return fs_change(ts, path());
      default:
        return focus(ts, path(), false);
    }
  }

  // One file edited again and again while it has focus (so that most edits open a review of
  // their own) and shown a few scattered lines at a time, enough of them apart that the seen
  // lists are cut; now and then a wide or inverted range, a save, a result or a time jump.
  Event many_reviews_event() {
    static const char* paths[] = {"big.rs", "./big.rs", "/w/big.rs", "src/big.rs"};
    const std::string path = paths[pick(4)];
    auto line = [&] {
      if (!next_to_shown)
        return first_line + static_cast<std::uint32_t>(pick(static_cast<int>(lines)));
      if (!shown_lines.empty() && pick(10) == 0) {
        const std::uint32_t l =
            shown_lines[static_cast<std::size_t>(pick(static_cast<int>(shown_lines.size())))];
        return pick(2) ? l + 1 : l - 1;
      }
      return first_line + 2 * static_cast<std::uint32_t>(pick(static_cast<int>(lines / 2)));
    };
    if (pick(50) != 0) clock_ms += pick(400);
    const Instant ts = pick(50) == 0 ? next_time() : now();
    const std::string id = "t" + std::to_string(pick(8));
    switch (pick(16)) {
      case 0:
      case 1:
        return edit(ts, path, id);
      case 2:
      case 3: {
        std::uint32_t first = line();
        return file_change(ts, path, {{first, first + static_cast<std::uint32_t>(pick(3))}});
      }
      case 4:
        return focus(ts, pick(8) ? std::optional(path) : std::nullopt, pick(4) == 0);
      case 5:
        return pick(3) ? save(ts, path) : tool_result(ts, id);
      case 6:
        if (pick(2)) return tab(ts);
        [[fallthrough]];
      case 7: {
        std::uint32_t first = line();
        std::uint32_t last =
            first + static_cast<std::uint32_t>(pick(static_cast<int>(shown_width)));
        if (pick(20) == 0) std::swap(first, last);
        return visible(ts, path, {{first, last}});
      }
      default: {
        std::vector<LineRange> shown;
        for (int i = 0, n = 1 + pick(next_to_shown ? 8 : 3); i < n; ++i) {
          std::uint32_t l = line();
          shown.push_back({l, l});
          if (next_to_shown) shown_lines.push_back(l);
        }
        return visible(ts, path, shown);
      }
    }
  }

  // Any event the summary reads: the editor model's, and prompts, responses, turns, usage,
  // session start and end, from a few sources, some with a client.
  Event summary_event() {
    Event e;
    switch (pick(8)) {
      case 0:
        e = make(next_time(), ev::AiPrompt{"p", pick(4) == 0}, "claude-code");
        break;
      case 1:
        e = make(next_time(), ev::AiResponse{"r"}, "codex");
        break;
      case 2:
        e = make(next_time(), ev::AiTurnEnd{}, "codex");
        break;
      case 3:
        e = make(next_time(),
                 ev::AiUsage{std::nullopt, std::uint64_t(pick(900)), std::uint64_t(pick(90)),
                             std::uint64_t(pick(9))},
                 "gateway");
        break;
      case 4:
        e = make(next_time(),
                 pick(2) ? schema::EventKind(ev::SessionStart{"p", "1.0", "linux"})
                         : schema::EventKind(ev::SessionEnd{"submit"}),
                 "system");
        break;
      default:
        e = event();
    }
    if (pick(3) == 0) e.client = "client" + std::to_string(pick(4));
    return e;
  }
};

}  // namespace vq::derive::fixture
