// Unpacking a workspace archive where paths are not bytes: the names in a tar are UTF-8 bytes
// (as tar and git write them) and keep every character on disk. (The archive tests that need
// git or links stand with the provisioning tests.)
#include "start/archive.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/text/path_text.hpp"
#include "support/temp_dir.hpp"

namespace vq::start::provision {
namespace {

namespace fs = std::filesystem;

// A plain ustar archive of regular files, the names as given bytes with no charset said.
std::string ustar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) {
    std::string header(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) {
      header.replace(at, text.size(), text);
    };
    auto octal = [](std::size_t width, unsigned long long value) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), value);
      return std::string(buf);
    };
    put(0, name);
    put(100, octal(8, 0644));
    put(108, octal(8, 0));
    put(116, octal(8, 0));
    put(124, octal(12, bytes.size()));
    put(136, octal(12, 0));
    put(148, std::string(8, ' '));
    header[156] = '0';
    put(257, std::string("ustar\0"
                         "00",
                         8));
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put(148, octal(7, sum));
    out += header + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

TEST(UnpackArchive, EntriesNamedOutsideTheCodePageKeepTheirNames) {
  const std::string odd = "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9";
  testkit::TempDir dir;
  const fs::path target = dir.path() / "ws";
  const std::string tar = ustar({{odd + "/" + odd + ".txt", "in a folder"}, {odd + ".txt", "top"}});
  ASSERT_TRUE(unpack_archive("https://h/a.tar", tar, target).ok());
  EXPECT_TRUE(fs::is_regular_file(target / path_from_text(odd + "/" + odd + ".txt")));
  EXPECT_TRUE(fs::is_regular_file(target / path_from_text(odd + ".txt")));
}

}  // namespace
}  // namespace vq::start::provision
