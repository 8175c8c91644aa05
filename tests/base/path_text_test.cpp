#include "base/text/path_text.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace vq {
namespace {

namespace fs = std::filesystem;
using Native = fs::path::value_type;

TEST(PathText, TextRoundTripsThroughAPathOutsideAscii) {
  for (const std::string text : {"plain.txt", "dir/é€𝄞.txt", "Ünïcödé folder/ß", ""}) {
    const fs::path path = path_from_text(text);
    EXPECT_EQ(path_text(path), text);
    EXPECT_EQ(path_lossy(path), text);
    EXPECT_EQ(path_bytes(path), text);
  }
}

TEST(PathText, PathWithoutUtf8FormIsNoTextAndShowsReplacement) {
  fs::path path;
  if constexpr (std::is_same_v<Native, char>) {
    path =
        fs::path(std::string("a\xff"
                             "b"));
  } else {
    path = fs::path(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'});
  }
  EXPECT_EQ(path_text(path), std::nullopt);
  EXPECT_EQ(path_lossy(path),
            "a\xEF\xBF\xBD"
            "b");
  // Libraries get the bytes themselves where paths are bytes.
  const std::string bytes = std::is_same_v<Native, char> ? "a\xff"
                                                           "b"
                                                         : "a\xEF\xBF\xBD"
                                                           "b";
  EXPECT_EQ(path_bytes(path), bytes);
}

TEST(PathText, InvalidTextBecomesAPath) {
  const fs::path path = path_from_text("x\xC3");
  if constexpr (std::is_same_v<Native, char>) {
    EXPECT_EQ(path.string(), "x\xC3");
  } else {
    EXPECT_EQ(path_text(path), "x\xEF\xBF\xBD");
  }
}

}  // namespace
}  // namespace vq
