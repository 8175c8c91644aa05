// The session MCP server's registration in .mcp.json and its hash-checked undo.
#include "observers/mcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "observers/install/install_txn.hpp"
#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers::mcp {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::unset_env("VANTORQUE_HOME");
    ctx_.session = "ses_mcp_1";
    ctx_.workspace = dir_.path();
    ctx_.exe = "/opt/vq/vantorque";
    auto txn = InstallTxn::load(dir_.path() / "install.json");
    ASSERT_TRUE(txn.ok());
    txn_ = std::move(*txn);
  }
  void TearDown() override { (void)platform::unset_env("VANTORQUE_HOME"); }

  fs::path file() const { return dir_.path() / ".mcp.json"; }
  Result<void> install() { return McpAdapter().install(ctx_, txn_); }
  // The recorded step's data, undone through the adapter.
  Result<void> undo() {
    const auto& step = std::get<CustomStep>(txn_.steps().back());
    EXPECT_EQ(step.observer, "mcp");
    return McpAdapter().uninstall(step.data);
  }

  testkit::TempDir dir_;
  ObserverContext ctx_;
  InstallTxn txn_;
};

constexpr std::string_view kEntryOnly =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"vantorque\": {\n"
    "      \"args\": [\n"
    "        \"mcp\",\n"
    "        \"--session\",\n"
    "        \"ses_mcp_1\"\n"
    "      ],\n"
    "      \"command\": \"/opt/vq/vantorque\",\n"
    "      \"type\": \"stdio\"\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST_F(McpTest, NoFileIsCreatedAndRemovedAgain) {
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read(file()), kEntryOnly);
  ASSERT_TRUE(undo().ok());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(McpTest, UntouchedFilesComeBackByteForByte) {
  for (const std::string& before :
       {std::string("  \n\t"), std::string("{\"mcpServers\":{\"other\":{\"command\":\"x\"}},"
                                           "\"z\":1,  \"a\":[1]}")}) {
    write(file(), before);
    ASSERT_TRUE(install().ok());
    const auto doc = json::Value::parse(read(file()));
    EXPECT_TRUE(doc["mcpServers"].contains("vantorque"));
    ASSERT_TRUE(undo().ok());
    EXPECT_EQ(read(file()), before);
  }
}

TEST_F(McpTest, ChangesOfOthersAreKept) {
  // A server added after install stays; only ours goes.
  ASSERT_TRUE(install().ok());
  auto doc = json::Value::parse(read(file()));
  doc["mcpServers"]["mine"] = {{"command", "mine"}};
  write(file(), doc.dump());
  ASSERT_TRUE(undo().ok());
  EXPECT_EQ(read(file()),
            "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"mine\"\n"
            "    }\n  }\n}\n");

  // Only re-indented: what was there before comes back verbatim.
  const std::string before = "{ \"x\": true }";
  write(file(), before);
  ASSERT_TRUE(install().ok());
  write(file(), json::Value::parse(read(file())).dump(1));
  ASSERT_TRUE(undo().ok());
  EXPECT_EQ(read(file()), before);

  // Our entry changed by someone else: left in place.
  write(file(), "{}");
  ASSERT_TRUE(install().ok());
  doc = json::Value::parse(read(file()));
  doc["mcpServers"]["vantorque"]["command"] = "/elsewhere";
  write(file(), doc.dump());
  ASSERT_TRUE(undo().ok());
  EXPECT_EQ(json::Value::parse(read(file()))["mcpServers"]["vantorque"]["command"], "/elsewhere");

  // Deleted by the user: nothing to do.
  ASSERT_TRUE(install().ok());
  fs::remove(file());
  ASSERT_TRUE(undo().ok());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(McpTest, AnEarlierEntryIsPutBack) {
  const json::Value earlier = {{"command", "old"}, {"args", {"mcp"}}};
  write(file(), json::Value{{"mcpServers", {{"vantorque", earlier}}}}.dump());
  ASSERT_TRUE(install().ok());
  const auto& data = std::get<CustomStep>(txn_.steps().back()).data;
  EXPECT_EQ(data["replaced"], earlier);
  auto doc = json::Value::parse(read(file()));
  doc["extra"] = 1;  // a change, so the hash no longer matches
  write(file(), doc.dump());
  ASSERT_TRUE(undo().ok());
  EXPECT_EQ(json::Value::parse(read(file()))["mcpServers"]["vantorque"], earlier);
}

TEST_F(McpTest, RefusesFilesItCannotMergeInto) {
  const std::string shown = file().string();
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", shown + " is not a JSON object"},
           {"{\"mcpServers\":null}", "mcpServers in " + shown + " is not an object"},
           {"{oops", shown + " is not valid JSON; refusing to overwrite it"},
           {R"({"note":"cut \ud83d"})", shown + " is not valid JSON; refusing to overwrite it"}}) {
    write(file(), text);
    auto r = install();
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(read(file()), text);
  }
  EXPECT_TRUE(txn_.steps().empty());
}

TEST_F(McpTest, HomeOverrideAndBadUndoSteps) {
  EXPECT_EQ(session_server_entry("/x", "ses_a")["args"].size(), 3u);
  ASSERT_TRUE(platform::set_env("VANTORQUE_HOME", "").ok());
  EXPECT_EQ(session_server_entry("/x", "ses_a")["args"].size(), 3u);
  ASSERT_TRUE(platform::set_env("VANTORQUE_HOME", "/data/home").ok());
  EXPECT_EQ(session_server_entry("/x", "ses_a")["args"],
            json::Value::array({"mcp", "--session", "ses_a", "--home", "/data/home"}));

  EXPECT_EQ(undo_register({{"op", "other"}}).error().message(),
            "unknown undo step {\"op\":\"other\"}");
  EXPECT_EQ(undo_register({{"op", "unregister_mcp"}}).error().message(), "undo step without path");
  // Without a hash the changed-file road is taken: our entry goes, the rest stays.
  write(file(), "{\"mcpServers\":{\"vantorque\":{\"a\":1}},\"k\":2}");
  ASSERT_TRUE(undo_register({{"op", "unregister_mcp"},
                             {"path", file().string()},
                             {"entry", {{"a", 1}}},
                             {"replaced", nullptr},
                             {"previous_existed", false},
                             {"previous_text", nullptr}})
                  .ok());
  EXPECT_EQ(read(file()), "{\n  \"k\": 2\n}\n");
}

}  // namespace
}  // namespace vq::observers::mcp
