// The capped line reader: lines and their places whatever the read sizes, lines past the cap
// read past in bounded memory, a last line without its line feed, lines given again, and the
// pushing form.
#include "base/text/lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vq::lines {
namespace lines_test {
namespace {

// `text` handed out at most `chunk` bytes per read; `fail_at` fails the read that would give the
// byte at that offset, once.
struct Input {
  std::string text;
  std::size_t chunk = 1 << 16;
  std::size_t pos = 0;
  std::size_t fail_at = std::string::npos;

  Read read() {
    return [this](char* buf, std::size_t size) -> Result<std::size_t> {
      if (pos <= fail_at && fail_at < pos + std::min(size, chunk)) {
        fail_at = std::string::npos;
        return Error("Input/output error (os error 5)");
      }
      const std::size_t n = std::min({size, chunk, text.size() - pos});
      std::copy_n(text.data() + pos, n, buf);
      pos += n;
      return n;
    };
  }
};

// What a line came out as: its text, or "<N too long>", then "@offset" and "$" when a line feed
// ended it.
std::string shown(const Line& line) {
  std::string out =
      line.too_long ? "<" + std::to_string(line.length) + " too long>" : std::string(line.text);
  if (!line.too_long) {
    EXPECT_EQ(line.length, line.text.size());
    EXPECT_EQ(line.raw, std::string(line.text) + (line.terminated ? "\n" : ""));
  }
  return out + "@" + std::to_string(line.offset) + (line.terminated ? "$" : "");
}

std::vector<std::string> all(LineReader& reader, Input& input, Last last = Last::kLine) {
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next(input.read(), last);
    EXPECT_TRUE(line.ok());
    if (!line.ok() || !*line) return out;
    out.push_back(shown(**line));
  }
}

TEST(LineReader, SplitsLinesAndReadsPastTooLongOnesWhateverTheReadSizes) {
  const std::string text = "a\r\nbb\n\n" + std::string(20, 'x') + "\n0123456789\r\nccc\r\nlast";
  const std::vector<std::string> expected = {
      "a\r@0$", "bb@3$", "@6$", "<20 too long>@7$", "0123456789\r@28$", "ccc\r@40$", "last@45"};
  for (std::size_t chunk : {1, 3, 7, 4096}) {
    SCOPED_TRACE(chunk);
    for (std::size_t piece : {2, 5, 1 << 16}) {
      SCOPED_TRACE(piece);
      Input input{text, chunk};
      LineReader reader(10, 0, piece);
      std::string spilled;
      reader.spill_to([&](std::string_view bytes) { spilled += bytes; });
      EXPECT_EQ(all(reader, input), expected);
      EXPECT_EQ(spilled, std::string(20, 'x'));
      // The end stays the end.
      auto again = reader.next(input.read());
      ASSERT_TRUE(again.ok());
      EXPECT_FALSE(*again);
    }
  }
}

TEST(LineReader, TheCapCountsALineWithoutItsCarriageReturn) {
  Input input{"0123456789\r\n0123456789x\n" + std::string(11, 'y'), 4};
  LineReader reader(10);
  EXPECT_EQ(all(reader, input),
            (std::vector<std::string>{"0123456789\r@0$", "<11 too long>@12$", "<11 too long>@24"}));
}

// Another separator (NUL-ended frames) splits the same way; a line feed or "\r" is a byte like
// any other, and no "\r" is set aside from the cap.
TEST(LineReader, ASeparatorOtherThanTheLineFeedEndsEachFrame) {
  const std::string text = std::string("a\nb\0", 4) + std::string(11, 'x') + '\0' +
                           std::string("0123456789\r\0", 12) + "rest";
  for (std::size_t chunk : {1, 5, 4096}) {
    SCOPED_TRACE(chunk);
    Input input{text, chunk};
    LineReader reader(10, 0, 3, '\0');
    std::vector<std::string> seen;
    for (;;) {
      auto frame = reader.next(input.read());
      ASSERT_TRUE(frame.ok());
      if (!*frame) break;
      const Line& f = **frame;
      seen.push_back((f.too_long ? "<" + std::to_string(f.length) + ">" : std::string(f.text)) +
                     (f.terminated ? "$" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a\nb$", "<11>$", "<11>$", "rest"}));
  }
}

// A line far past the cap costs the cap and a read or two, not its length.
TEST(LineReader, ALineOfAnyLengthIsReadPastInBoundedMemory) {
  const std::string huge(8u << 20, 'z');
  Input input{"ok\n" + huge + "\nafter\n", 1 << 16};
  LineReader reader(1024, 100);
  std::size_t most = 0;
  std::vector<std::string> seen;
  for (;;) {
    auto line = reader.next(input.read());
    ASSERT_TRUE(line.ok());
    most = std::max(most, reader.capacity());
    if (!*line) break;
    seen.push_back(shown(**line));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ok@100$", "<8388608 too long>@103$",
                                            "after@" + std::to_string(104 + huge.size()) + "$"}));
  EXPECT_LT(most, std::size_t{1} << 20);
}

// A growing input: its unfinished last line waits for its line feed, and a too long one that has
// not ended is read past where it is taken up again.
TEST(LineReader, AGrowingInputGivesALastLineOnceItsLineFeedComes) {
  Input input{"one\ntw", 3};
  LineReader reader(8);
  EXPECT_EQ(all(reader, input, Last::kWait), std::vector<std::string>{"one@0$"});
  EXPECT_EQ(reader.offset(), 4u);
  EXPECT_TRUE(reader.mid_line());
  input.text += "o\n" + std::string(12, 'q');
  EXPECT_EQ(all(reader, input, Last::kWait), std::vector<std::string>{"two@4$"});
  EXPECT_TRUE(reader.skipping());
  EXPECT_EQ(reader.offset(), 8u);
  EXPECT_EQ(reader.read_offset(), 20u);

  // Taken up again by another reader where this one stopped.
  LineReader later(8);
  later.resume_skip(reader.offset(), reader.read_offset());
  Input rest{input.text + "qq\nend\n", 5, reader.read_offset()};
  EXPECT_EQ(all(later, rest, Last::kWait),
            (std::vector<std::string>{"<14 too long>@8$", "end@23$"}));
}

TEST(LineReader, ALineGivenAgainAndALineTakenOut) {
  Input input{"first\nsecond\n" + std::string(30, 's') + "\n", 64};
  LineReader reader(40);
  auto line = reader.next(input.read());
  ASSERT_TRUE(line.ok() && *line);
  EXPECT_EQ(shown(**line), "first@0$");
  reader.unread();
  EXPECT_EQ(reader.offset(), 0u);
  line = reader.next(input.read());
  ASSERT_TRUE(line.ok() && *line);
  EXPECT_EQ(shown(**line), "first@0$");
  line = reader.next(input.read());
  ASSERT_TRUE(line.ok() && *line);
  // Copied: what follows is the larger part.
  EXPECT_EQ(reader.take_text(6), "second");
  line = reader.next(input.read());
  ASSERT_TRUE(line.ok() && *line);
  // Moved: it ends what is held.
  EXPECT_EQ(reader.take_text(30), std::string(30, 's'));
  EXPECT_EQ(reader.held(), 0u);
  EXPECT_EQ(reader.offset(), 44u);
  line = reader.next(input.read());
  ASSERT_TRUE(line.ok());
  EXPECT_FALSE(*line);
}

TEST(LineReader, AFailedReadLosesNothing) {
  Input input{"alpha\nbeta\ngamma", 4, 0, 9};
  LineReader reader(16);
  auto line = reader.next(input.read());
  ASSERT_TRUE(line.ok() && *line);
  EXPECT_EQ(shown(**line), "alpha@0$");
  EXPECT_FALSE(reader.next(input.read()).ok());
  EXPECT_EQ(all(reader, input), (std::vector<std::string>{"beta@6$", "gamma@11"}));
}

TEST(LineReader, PushedBytesGiveTheSameLines) {
  LineReader reader(6, 10);
  std::vector<std::string> seen;
  auto take_all = [&] {
    while (auto line = reader.take()) seen.push_back(shown(*line));
  };
  for (std::string_view piece : {"ab", "c\nde", "f\n", "0123456789", "\nlast"}) {
    reader.feed(piece);
    take_all();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"abc@10$", "def@14$", "<10 too long>@18$"}));
  EXPECT_TRUE(reader.mid_line());
  reader.end_input();
  take_all();
  EXPECT_EQ(seen.back(), "last@29");
  reader.release(0);
  EXPECT_EQ(reader.capacity(), std::string().capacity());
  EXPECT_EQ(reader.read_offset(), 33u);
}

}  // namespace
}  // namespace lines_test
}  // namespace vq::lines
