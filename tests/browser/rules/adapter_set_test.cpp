#include "browser/rules/adapter_set.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

namespace fs = std::filesystem;

std::string read_source(const fs::path& relative) {
  std::ifstream in(fs::path(VQ_SOURCE_DIR) / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string adapter(std::string_view id, std::string_view comment = "") {
  return std::string(comment) + "id = \"" + std::string(id) +
         "\"\nversion = 3\norigins = [\"example.com\"]\n";
}

TEST(AdapterSet, BuiltinsAreTheShippedFiles) {
  const AdapterSet set = adapter::parse_builtins();
  ASSERT_EQ(set.size(), 3u);
  const struct {
    const char* file;
    const char* id;
    std::uint32_t version;
    std::size_t network, dom;
  } want[] = {{"generic-chat.toml", "generic-chat", 1, 2, 2},
              {"chatgpt.toml", "chatgpt", 2, 4, 2},
              {"claude-ai.toml", "claude-ai", 1, 2, 2}};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string text = read_source(fs::path("resources/adapters") / want[i].file);
    ASSERT_FALSE(text.empty()) << want[i].file;
    EXPECT_EQ(adapter::builtin_adapters()[i].file_name, want[i].file);
    EXPECT_EQ(set[i].summary,
              (AdapterSummary{want[i].id, want[i].version, crypto::sha256_hex(text)}));
    EXPECT_EQ(set[i].rules.size(), want[i].network);
    EXPECT_EQ(set[i].spec.dom.size(), want[i].dom);
    lines.push_back(std::string(want[i].id) + "@" + std::to_string(want[i].version) + ":" +
                    crypto::sha256_hex(text));
  }
  // Sorted by bytes: chatgpt, claude-ai, generic-chat.
  EXPECT_EQ(adapter::adapters_hash(set),
            crypto::sha256_hex(lines[1] + "\n" + lines[2] + "\n" + lines[0]));
  const json::Value summaries = adapter::summaries_json(adapter::summaries(set));
  EXPECT_EQ(json::to_compact(summaries[1]),
            R"({"id":"chatgpt","sha256":")" + set[1].summary.sha256 + R"(","version":2})");
}

TEST(AdapterSet, DirectoryLoading) {
  testkit::TempDir dir;
  write(dir.path() / "b.toml", adapter("beta"));
  write(dir.path() / "a.toml", adapter("alpha"));
  write(dir.path() / "README.md", "not an adapter");
  write(dir.path() / "x.TOML", "not = valid = toml");
  write(dir.path() / "noext", "nor this");
  fs::create_directory(dir.path() / "y.toml");
  fs::create_symlink(dir.path() / "b.toml", dir.path() / "c.toml");
  // c.toml follows the link to b.toml: a second "beta".
  auto dup = adapter::load_dir_adapters(dir.path());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "duplicate adapter id beta");
  fs::remove(dir.path() / "c.toml");

  auto set = adapter::load_dir_adapters(dir.path());
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].spec.id, "alpha");
  EXPECT_EQ((*set)[1].spec.id, "beta");

  // The hash ignores the order of the set and follows every byte of every text.
  AdapterSet reversed{(*set)[1], (*set)[0]};
  EXPECT_EQ(adapter::adapters_hash(reversed), adapter::adapters_hash(*set));
  write(dir.path() / "a.toml", adapter("alpha", "# changed\n"));
  EXPECT_NE(adapter::adapters_hash(adapter::load_dir_adapters(dir.path()).value()),
            adapter::adapters_hash(*set));

  // Ids differing in case coexist; an upper-case initial sorts first.
  write(dir.path() / "C.toml", adapter("Chat"));
  write(dir.path() / "c.toml", adapter("chat"));
  auto cased = adapter::load_dir_adapters(dir.path());
  ASSERT_TRUE(cased.ok()) << cased.error().to_string();
  EXPECT_EQ(cased->front().spec.id, "Chat");
}

TEST(AdapterSet, DirectoryFailures) {
  testkit::TempDir dir;
  EXPECT_EQ(adapter::adapters_hash(adapter::load_dir_adapters(dir.path()).value()),
            crypto::sha256_hex(""));

  write(dir.path() / "a.toml", adapter("alpha"));
  write(dir.path() / "b.toml", "id = \"b\"\n");
  auto bad = adapter::load_dir_adapters(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain().front(), "adapter " + (dir.path() / "b.toml").string());
  EXPECT_EQ(bad.error().chain()[1], "parse adapter TOML");

  write(dir.path() / "b.toml", "id = \"\xff\"\n");
  bad = adapter::load_dir_adapters(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"read " + (dir.path() / "b.toml").string(),
                                      "stream did not contain valid UTF-8"}));

  auto missing = adapter::load_dir_adapters(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().front(),
            "read adapters dir " + (dir.path() / "nope").string());
}

TEST(AdapterSet, SourceChoice) {
  testkit::TempDir dir;
  write(dir.path() / "only.toml", adapter("only"));
  auto env_with = [&](std::optional<std::string> value) {
    return platform::EnvLookup([value](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "VANTORQUE_ADAPTERS") return value;
      return std::nullopt;
    });
  };
  EXPECT_EQ(adapter::load_adapters(std::nullopt, env_with(std::nullopt))->size(), 3u);
  auto from_env = adapter::load_adapters(std::nullopt, env_with(dir.path().string()));
  ASSERT_TRUE(from_env.ok());
  ASSERT_EQ(from_env->size(), 1u);
  EXPECT_EQ(from_env->front().spec.id, "only");
  // A configured directory wins over the variable, and replaces the built-ins entirely.
  testkit::TempDir empty;
  EXPECT_TRUE(adapter::load_adapters(empty.path(), env_with(dir.path().string()))->empty());
  // An empty value is still a directory path (one that cannot be listed).
  EXPECT_FALSE(adapter::load_adapters(std::nullopt, env_with("")).ok());
}

}  // namespace
}  // namespace vq::browser
