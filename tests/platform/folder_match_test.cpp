#include "platform/folder_match.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vq::platform {
namespace {

// A workspace whose folder is not there yet when a path is first judged: nothing is remembered
// then, and once the folder is there, the path is judged by its identity and remembered.
TEST(FolderMatch, AJudgementWaitsForTheRootToBeThere) {
  std::map<std::string, FileId> folders = {{"y:/w", {3, 9}}};
  int asked = 0;
  FolderProbe probe;
  probe.identity = [&](std::string_view text) -> std::optional<FileId> {
    ++asked;
    auto it = folders.find(path_compare_key(text, PathRules::kWindows));
    if (it == folders.end()) return std::nullopt;
    return it->second;
  };
  const FolderMatch match({"Z:/tmp/w"}, PathRules::kWindows, probe);
  EXPECT_TRUE(match.contains("z:/TMP/w/sub"));  // by its text
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(match.contains("Y:/w"));
  folders["z:/tmp/w"] = {3, 9};
  EXPECT_TRUE(match.contains("Y:/w"));
  const int after = asked;
  EXPECT_TRUE(match.contains("y:\\W"));
  EXPECT_FALSE(match.contains("Y:/elsewhere"));
  EXPECT_FALSE(match.contains("Y:/elsewhere"));
  EXPECT_EQ(asked, after + 2);  // "Y:/elsewhere" and its drive, once
}

}  // namespace
}  // namespace vq::platform
