#include "derive/editor_activity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"

namespace vq::derive {
namespace {

template <class T>
Result<T> read(std::string_view text) {
  T out{};
  auto done = json::read_document(text, json::Input::Text,
                                  [&](json::Reader& r) { return read_json(r, out); });
  if (!done) return std::move(done).error();
  return out;
}

template <class T>
std::string compact(const T& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

time::Instant utc(std::string_view text) {
  return *time::parse_rfc3339(text);
}

constexpr const char* kReview =
    R"({"path":"src/a.rs","source":"claude-code","tool":"Edit","first_at":"2024-01-01T10:00:00Z",)"
    R"("at":"2024-01-01T10:00:05.500Z","edits":2,"lines":[[5,9],[12,12]],)"
    R"("opened_at":"2024-01-01T10:01:00Z","lines_seen":true,"visible_ms":1500,"diff_ms":0})";

TEST(EditorActivityRecords, ReviewRoundTrip) {
  auto review = read<AgentEditReview>(kReview);
  ASSERT_TRUE(review) << review.error().to_string();
  EXPECT_EQ(review->at, utc("2024-01-01T10:00:05.5Z"));  // written with milliseconds
  EXPECT_EQ(review->lines, (std::vector<LineRange>{{5, 9}, {12, 12}}));
  EXPECT_EQ(compact(*review), kReview);
  // The array form holds the same eleven values.
  auto from_array = read<AgentEditReview>(
      R"(["src/a.rs","claude-code","Edit","2024-01-01T10:00:00Z","2024-01-01T10:00:05.5Z",2,)"
      R"([[5,9],[12,12]],"2024-01-01T10:01:00Z",true,1500,0])");
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, *review);
}

TEST(EditorActivityRecords, OptionalReviewFieldsReadAsAbsentAndWriteAsNull) {
  auto review = read<AgentEditReview>(
      R"({"path":"a","source":"s","tool":"t","first_at":"2024-01-01T12:00:00+02:00",)"
      R"("at":"2024-01-01T10:00:00Z","edits":1,"lines":[],"visible_ms":0,"diff_ms":0})");
  ASSERT_TRUE(review) << review.error().to_string();
  EXPECT_FALSE(review->opened_at);
  EXPECT_FALSE(review->lines_seen);
  EXPECT_EQ(review->first_at, utc("2024-01-01T10:00:00Z"));
  EXPECT_EQ(compact(*review),
            R"({"path":"a","source":"s","tool":"t","first_at":"2024-01-01T10:00:00Z",)"
            R"("at":"2024-01-01T10:00:00Z","edits":1,"lines":[],"opened_at":null,)"
            R"("lines_seen":null,"visible_ms":0,"diff_ms":0})");
}

TEST(EditorActivityRecords, Rejections) {
  struct Case {
    const char* what;
    Result<bool> (*read)(std::string_view);
    const char* text;
    const char* message;
  };
  auto activity = [](std::string_view t) -> Result<bool> {
    auto r = read<EditorActivity>(t);
    if (!r) return std::move(r).error();
    return r->focus_truncated;
  };
  auto span = [](std::string_view t) -> Result<bool> {
    auto r = read<EditorFocusSpan>(t);
    if (!r) return std::move(r).error();
    return true;
  };
  auto file = [](std::string_view t) -> Result<bool> {
    auto r = read<EditorFileTime>(t);
    if (!r) return std::move(r).error();
    return true;
  };
  auto review = [](std::string_view t) -> Result<bool> {
    auto r = read<AgentEditReview>(t);
    if (!r) return std::move(r).error();
    return true;
  };
  const Case cases[] = {
      {"activity without focus", activity,
       R"({"agent_edits":[],"files":[],"viewed_unedited":[],"focus_ms":0,"diff_ms":0})",
       "missing field `focus` at line 1 column 75"},
      {"span of three", span, R"(["a","2024-01-01T10:00:00Z","2024-01-01T10:00:01Z"])",
       "invalid length 3, expected struct EditorFocusSpan with 4 elements at line 1 column 51"},
      {"duplicate path", file, R"({"path":"a","ms":1,"path":"b","diff_ms":0})",
       "duplicate field `path` at line 1 column 25"},
      {"not a record", file, "5", "invalid type: integer `5`, expected struct EditorFileTime"},
      {"short review array", review, R"(["a","s","t","2024-01-01T10:00:00Z"])",
       "invalid length 4, expected struct AgentEditReview with 11 elements"},
      {"range of three", review,
       R"({"path":"a","source":"s","tool":"t","first_at":"2024-01-01T10:00:00Z",)"
       R"("at":"2024-01-01T10:00:00Z","edits":1,"lines":[[1,2,3]],"visible_ms":0,"diff_ms":0})",
       "trailing characters"},
      {"range of one", review,
       R"({"path":"a","source":"s","tool":"t","first_at":"2024-01-01T10:00:00Z",)"
       R"("at":"2024-01-01T10:00:00Z","edits":1,"lines":[[1]],"visible_ms":0,"diff_ms":0})",
       "invalid length 1, expected a tuple of size 2"},
      {"negative ms", file, R"({"path":"a","ms":-1,"diff_ms":0})",
       "invalid value: integer `-1`, expected u64"},
      {"null diff", span,
       R"({"path":"a","start":"2024-01-01T10:00:00Z","end":"2024-01-01T10:00:01Z","diff":null})",
       "invalid type: null, expected a boolean"},
      {"bad time", span, R"({"path":"a","start":"yesterday","end":"x","diff":true})",
       "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.what << ": " << r.error().message();
  }

  // Leaving out `focus_truncated` reads as false, in both forms.
  auto object = activity(R"({"agent_edits":[],"files":[{"path":"a","ms":1,"diff_ms":0,"x":[1]}],)"
                         R"("viewed_unedited":["a"],"focus_ms":1,"diff_ms":0,"focus":[]})");
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_FALSE(*object);
  auto six = activity(R"([[],[],[],0,0,[]])");
  ASSERT_TRUE(six) << six.error().to_string();
  EXPECT_FALSE(*six);
  EXPECT_TRUE(*activity(R"([[],[],[],0,0,[],true])"));
}

TEST(EditorActivityRecords, ValueFormHasSortedKeysAndNulls) {
  AgentEditReview r;
  r.path = "a";
  r.first_at = r.at = utc("2024-01-01T10:00:00Z");
  EditorActivity a;
  a.agent_edits.push_back(r);
  a.focus.push_back({"a", r.first_at, utc("2024-01-01T10:00:01.25Z"), true});
  EXPECT_EQ(json::to_compact(to_value(a)),
            R"({"agent_edits":[{"at":"2024-01-01T10:00:00Z","diff_ms":0,"edits":0,)"
            R"("first_at":"2024-01-01T10:00:00Z","lines":[],"lines_seen":null,)"
            R"("opened_at":null,"path":"a","source":"","tool":"","visible_ms":0}],"diff_ms":0,)"
            R"("files":[],"focus":[{"diff":true,"end":"2024-01-01T10:00:01.250Z","path":"a",)"
            R"("start":"2024-01-01T10:00:00Z"}],"focus_ms":0,"focus_truncated":false,)"
            R"("viewed_unedited":[]})");
}

TEST(EditorActivityRecords, FramedReviewsShowTheirGroupsTime) {
  // A framed review holds its own part of the time; its group adds its totals and, while the
  // span still open counts in it, the span's share from the review's first edit on, and the
  // opening. Every form and == see the settled values, never the parts.
  const time::Instant span_start = utc("2024-01-01T10:00:00Z");
  ReviewTimeFrame::Open open{span_start, utc("2024-01-01T10:00:10Z"), 10000, true};
  struct Case {
    const char* name;
    const char* first_at;
    std::optional<const char*> opened_at;  // as the review holds it
    bool in_open;
    std::uint64_t visible_ms;  // settled
    std::uint64_t diff_ms;
    std::optional<const char*> settled_opened_at;
  } cases[] = {
      {"began inside the span", "2024-01-01T10:00:05Z", std::nullopt, true, 6007, 5503,
       "2024-01-01T10:00:05Z"},
      {"began before it", "2024-01-01T09:59:00Z", std::nullopt, true, 11007, 10503,
       "2024-01-01T10:00:00Z"},
      {"already opened", "2024-01-01T09:59:00Z", "2024-01-01T09:59:30Z", true, 11007, 10503,
       "2024-01-01T09:59:30Z"},
      {"began at its end", "2024-01-01T10:00:10Z", std::nullopt, true, 1007, 503, std::nullopt},
      {"another file", "2024-01-01T09:59:00Z", std::nullopt, false, 1007, 503, std::nullopt},
  };
  for (const Case& c : cases) {
    AgentEditReview own;
    own.path = "a.rs";
    own.first_at = own.at = utc(c.first_at);
    own.edits = 1;
    if (c.opened_at) own.opened_at = utc(*c.opened_at);
    own.visible_ms = 7;
    own.diff_ms = 3;
    EditorActivity framed;
    framed.agent_edits.push_back(own);
    framed.frame.group_of = {1};
    framed.frame.groups = {{}, {1000, 500, c.in_open}};
    framed.frame.open = open;

    EditorActivity plain;
    AgentEditReview settled = own;
    settled.visible_ms = c.visible_ms;
    settled.diff_ms = c.diff_ms;
    settled.opened_at.reset();
    if (c.settled_opened_at) settled.opened_at = utc(*c.settled_opened_at);
    plain.agent_edits.push_back(settled);

    EXPECT_EQ(framed.settled_review(0), settled) << c.name;
    EXPECT_EQ(framed, plain) << c.name;
    EXPECT_EQ(compact(framed), compact(plain)) << c.name;
    EXPECT_EQ(to_value(framed), to_value(plain)) << c.name;
    auto back = read<EditorActivity>(compact(framed));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(back->frame.empty());
    EXPECT_EQ(back->agent_edits, plain.agent_edits) << c.name;

    // Any other time in the frame is another record.
    EditorActivity more = framed;
    more.frame.groups[1].diff_ms += 1;
    EXPECT_NE(more, plain) << c.name;
    EXPECT_NE(more, framed) << c.name;
  }
}

}  // namespace
}  // namespace vq::derive
