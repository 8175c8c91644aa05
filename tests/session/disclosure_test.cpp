#include "session/disclosure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vq::session::disclosure {
namespace {

namespace fs = std::filesystem;

ObserverSpec observer(std::string id, json::Value config = json::Value()) {
  ObserverSpec o;
  o.id = std::move(id);
  o.config = std::move(config);
  return o;
}

const fs::path kGolden = fs::path(__FILE__).parent_path() / "golden";

std::string golden(const std::string& name) {
  std::ifstream in(kGolden / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

schema::Disclosure terms(bool practice) {
  schema::Disclosure d;
  d.org = "  Acme Labs ";
  d.dimensions = 6;
  d.retention_days = practice ? 14 : 180;
  d.max_retention_days = 730;
  d.practice = practice;
  d.privacy_url = practice ? std::nullopt : std::optional<std::string>(" https://acme.test/p ");
  return d;
}

InviteConsent invite(Profile profile, bool call) {
  InviteConsent in;
  in.profile = profile;
  in.time_limit_secs = 5400;
  in.text = "Hello from Acme.\n\nWhile this session runs, Vantorque records: (backend wording)";
  in.observers = {"claude-code", "codex", "cursor", "workspace", "mcp", "browser", "vscode"};
  in.content = ContentLevel::Redacted;
  in.call = call;
  return in;
}

// The invite path for each profile, with and without a call, with a disclosure and with a
// practice run. The goldens hold the exact bytes, since their digest goes to the backend.
TEST(ConsentText, InviteGoldensPerProfile) {
  struct Case {
    std::string golden;
    InviteConsent invite;
  };
  std::vector<Case> cases;
  {
    InviteConsent in = invite(Profile::Local, false);
    in.disclosure = terms(false);
    cases.push_back({"consent_local.txt", in});
  }
  {
    InviteConsent in = invite(Profile::Local, true);
    in.content = ContentLevel::Full;
    in.disclosure = terms(true);
    cases.push_back({"consent_local_call_practice.txt", in});
  }
  {
    InviteConsent in = invite(Profile::Vm, false);
    in.observers = {"claude-code", "codex", "shell"};
    in.content = ContentLevel::Metadata;
    in.time_limit_secs = 7200;
    in.disclosure = terms(false);
    cases.push_back({"consent_vm.txt", in});
  }
  {
    InviteConsent in = invite(Profile::Vm, true);
    in.time_limit_secs = 3659;
    in.text = "While this session runs, Vantorque records everything.";
    cases.push_back({"consent_vm_call.txt", in});
  }
  {
    InviteConsent in = invite(Profile::Browser, false);
    in.observers = {"browser"};
    in.time_limit_secs = 0;
    in.text = "No header here at all.";
    cases.push_back({"consent_browser.txt", in});
  }
  {
    InviteConsent in = invite(Profile::Browser, true);
    in.observers = {"browser", "shell"};
    in.time_limit_secs = 1799;
    in.disclosure = terms(true);
    cases.push_back({"consent_browser_call_practice.txt", in});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(consent_text(c.invite, "https://api.example.test"), golden(c.golden)) << c.golden;
  }
}

TEST(ConsentText, RenderedForALocalManifest) {
  ConsentTextInput in;
  in.observers = {
      observer("workspace"),
      observer("browser", json::Value::parse(
                              R"({"origins":["https://chat.example", 5, "https://b.example"]})")),
      observer("llm-gateway"),
      observer("shell"),
  };
  in.workspace_dir = "/home/ann/task";
  in.preamble = "   \n ";
  in.time_limit_secs = 59;
  EXPECT_EQ(render(in), golden("consent_offline.txt"));
}

TEST(ConsentText, Pieces) {
  ConsentTextInput in;
  in.workspace_dir = "/w";
  const std::string empty = render(in);
  // No observers: the header is followed directly by the empty line.
  EXPECT_TRUE(empty.starts_with("While this session runs, Vantorque records:\n\n")) << empty;
  // No disclosure: one empty line between the last item and the closing lines.
  EXPECT_NE(empty.find("time runs out.\n\nThis is an offline session"), std::string::npos);
  EXPECT_EQ(empty.back(), '\n');

  auto limit = [&](std::uint64_t secs) {
    in.time_limit_secs = secs;
    std::string text = render(in);
    std::size_t at = text.find("Time limit: ");
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(limit(5400), "Time limit: 1 h 30 min.");
  EXPECT_EQ(limit(7200), "Time limit: 2 h.");
  EXPECT_EQ(limit(3659), "Time limit: 1 h.");
  EXPECT_EQ(limit(3660), "Time limit: 1 h 1 min.");
  EXPECT_EQ(limit(1799), "Time limit: 29 min.");
  EXPECT_EQ(limit(59), "Time limit: 0 min.");

  // The browser's sites: its configured origins, else the company's choice, else none.
  in.time_limit_secs.reset();
  in.observers = {observer("browser", json::Value::parse(R"({"origins":[1, null]})"))};
  EXPECT_NE(render(in).find("AI chats on no sites;"), std::string::npos);
  in.company_sites = true;
  EXPECT_NE(render(in).find("AI chats on the sites the company chose;"), std::string::npos);
  in.observers = {observer("browser", json::Value::parse(R"({"origins":"https://x"})"))};
  EXPECT_NE(render(in).find("AI chats on the sites the company chose;"), std::string::npos);
}

TEST(ConsentText, ImplicitObserversAreAddedOnceAndNotForTheBrowserProfile) {
  InviteConsent in = invite(Profile::Local, false);
  in.observers = {"mcp", "codex"};
  const std::string text = consent_text(in, "https://api.example.test");
  const std::size_t mcp = text.find("  - MCP:");
  const std::size_t codex = text.find("  - Codex:");
  const std::size_t shell = text.find("  - Shell:");
  ASSERT_NE(mcp, std::string::npos);
  EXPECT_LT(mcp, codex);
  EXPECT_LT(codex, shell);
  EXPECT_EQ(text.find("  - MCP:", mcp + 1), std::string::npos);
  EXPECT_NE(text.find("Terminals other than `vantorque shell`."), std::string::npos);

  in.profile = Profile::Browser;
  const std::string browser = consent_text(in, "https://api.example.test");
  EXPECT_EQ(browser.find("  - Shell:"), std::string::npos);
  EXPECT_NE(browser.find("Commands you type in your own terminals."), std::string::npos);
}

TEST(ConsentText, DigestIsLowercaseHexOfTheBytes) {
  EXPECT_EQ(text_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(text_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vq::session::disclosure
