// The key by which a start knows the workspace folder another session records in.
#include "start/workspace_claim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/path_text.hpp"
#include "platform/file_info.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace vq::start {
namespace workspace_claim_test {
namespace {

namespace fs = std::filesystem;

// Every name Windows takes for one folder, the folder made or still to be made inside it, is one
// key: in another case of a non-ASCII letter, in the short (8.3) form, in the extended-length
// form. POSIX names that differ in a byte are two folders.
TEST(FolderKey, EachNameTheSystemTakesForAFolderIsOneKey) {
  testkit::TempDir tmp("vq-claim");
  const fs::path parent = tmp.path() / path_from_text("\u00c9val of a long name");
  fs::create_directories(parent / "made");
  const std::string text = path_text(parent).value_or("");
  std::string lower = text;
  lower.replace(lower.find("\u00c9val"), std::string("\u00c9val").size(), "\u00e9val");
  auto short_parent = platform::short_path_name(parent);
  ASSERT_TRUE(short_parent.ok()) << short_parent.error().to_string();

  for (const char* name : {"made", "to be made"}) {
    SCOPED_TRACE(name);
    const std::string key = folder_key(parent / name);
    const std::string other_case = folder_key(path_from_text(lower) / name);
    if constexpr (platform::kPathRules == PathRules::kWindows) {
      ASSERT_NE(path_text(*short_parent).value_or(""), text) << "no short name here";
      EXPECT_EQ(other_case, key);
      EXPECT_EQ(folder_key(*short_parent / name), key);
      EXPECT_EQ(folder_key(path_from_text("\\\\?\\" + text) / name), key);
      EXPECT_EQ(folder_key(parent / name / ""), key);
    } else {
      EXPECT_NE(other_case, key);
      EXPECT_EQ(folder_key(parent / name / ""), key);
    }
  }
}

}  // namespace
}  // namespace workspace_claim_test
}  // namespace vq::start
