#include "pipeline/filter.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "schema/manifest/manifest.hpp"

namespace vq::pipeline {
namespace {

using json::Value;
using schema::ContentLevel;

// Credential-shaped texts are joined from pieces at run time, so the repository holds nothing
// a secret scanner would flag.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// `n` characters cycling through `alphabet`.
std::string run(std::size_t n, std::string_view alphabet = "aB3") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

std::string redacted(std::string text) {
  filter::redact_text(filter::rules(), text);
  return text;
}

std::string marker(std::string_view rule) {
  return cat({"[REDACTED:", rule, "]"});
}

const std::string kAnthropic = cat({"s", "k-an", "t-"});
const std::string kOpenAi = cat({"s", "k-"});
const std::string kGithub = cat({"gh", "p_"});
const std::string kGithubFine = cat({"git", "hub_", "pat_"});
const std::string kAws = cat({"AK", "IA"});
const std::string kAwsTemp = cat({"AS", "IA"});
const std::string kStripe = cat({"s", "k_", "live_"});
const std::string kSlack = cat({"xo", "xb-"});
const std::string kGoogle = cat({"AI", "za"});
const std::string kJwtHead = cat({"ey", "J"});
std::string pem(std::string_view edge, std::string_view label, std::string_view block = "") {
  return cat({"-----", edge, " ", label, " KEY", block, "-----"});
}

struct Case {
  const char* what;
  std::string input;
  std::string want;  // the input itself when nothing is to change
};

TEST(RedactText, EachRuleMatchesAndMissesNarrowly) {
  const std::string secret40 = run(40, "aZ9/+=");
  const Case cases[] = {
      // private_key
      {"pem",
       cat({"x\n", pem("BEGIN", "RSA PRIVATE"), "\nMIIab\n", pem("END", "RSA PRIVATE"), "\ny"}),
       "x\n" + marker("private_key") + "\ny"},
      {"pem without end", cat({"a ", pem("BEGIN", "PRIVATE"), "\nMIIab\nmore"}),
       "a " + marker("private_key")},
      {"pgp block",
       cat({pem("BEGIN", "PGP PRIVATE", " BLOCK"), "\nq\n", pem("END", "PGP PRIVATE", " BLOCK"),
            "!"}),
       marker("private_key") + "!"},
      {"two pems, shortest",
       cat({pem("BEGIN", "EC PRIVATE"), "1", pem("END", "EC PRIVATE"), " mid ",
            pem("BEGIN", "PRIVATE"), "2", pem("END", "PRIVATE")}),
       marker("private_key") + " mid " + marker("private_key")},
      {"public key", cat({pem("BEGIN", "PUBLIC"), "\nMIIab\n", pem("END", "PUBLIC")}),
       cat({pem("BEGIN", "PUBLIC"), "\nMIIab\n", pem("END", "PUBLIC")})},
      // anthropic_key
      {"anthropic", "key " + kAnthropic + run(16, "aZ_-9"), "key " + marker("anthropic_key")},
      {"anthropic short", kAnthropic + run(12), kAnthropic + run(12)},
      {"anthropic inside a word", "x" + kAnthropic + run(30), "x" + kAnthropic + run(30)},
      {"anthropic after a non-ascii letter", "\xC3\xA9" + kAnthropic + run(30),
       "\xC3\xA9" + kAnthropic + run(30)},
      {"anthropic after a dash", "\xE2\x80\x94" + kAnthropic + run(30),
       "\xE2\x80\x94" + marker("anthropic_key")},
      // openai_key
      {"openai", kOpenAi + run(20), marker("openai_key")},
      {"openai project", kOpenAi + "proj-" + run(20) + " end", marker("openai_key") + " end"},
      {"openai none", kOpenAi + "None-" + run(20), marker("openai_key")},
      {"openai short", kOpenAi + run(19), kOpenAi + run(19)},
      // github_token
      {"github classic", "t=" + kGithub + run(30), "t=" + marker("github_token")},
      {"github classic short", kGithub + run(29), kGithub + run(29)},
      {"github inside a word, then at a boundary",
       "x" + kGithub + run(30) + " " + kGithub + run(31),
       "x" + kGithub + run(30) + " " + marker("github_token")},
      {"github fine-grained", kGithubFine + run(22, "a_1"), marker("github_token")},
      {"github fine-grained short", kGithubFine + run(21), kGithubFine + run(21)},
      // aws_access_key
      {"aws access key", kAws + run(16, "A7Z") + ".", marker("aws_access_key") + "."},
      {"aws temporary key", "(" + kAwsTemp + run(16, "Q2") + ")",
       "(" + marker("aws_access_key") + ")"},
      {"aws key running on", kAws + run(17, "A7Z"), kAws + run(17, "A7Z")},
      {"aws key running into a letter", kAws + run(16, "A7Z") + "\xC3\xA9",
       kAws + run(16, "A7Z") + "\xC3\xA9"},
      {"aws key lower case", kAws + run(16, "a7z"), kAws + run(16, "a7z")},
      // aws_secret_key
      {"aws secret", "aws_secret_access_key = \"" + secret40 + "\"",
       "aws_secret_access_key = \"" + marker("aws_secret_key") + "\""},
      {"aws secret upper", "AWSSECRETKEY:" + secret40 + "xy",
       "AWSSECRETKEY:" + marker("aws_secret_key") + "xy"},
      {"aws secret inside a word", "myaws_secret_key='" + secret40,
       "myaws_secret_key='" + marker("aws_secret_key")},
      {"aws secret short", "aws_secret_key=" + run(39), "aws_secret_key=" + run(39)},
      // stripe_key
      {"stripe", kStripe + run(16), marker("stripe_key")},
      {"stripe restricted test", cat({"r", "k_", "test_"}) + run(24), marker("stripe_key")},
      {"stripe other mode", cat({"s", "k_", "prod_"}) + run(24),
       cat({"s", "k_", "prod_"}) + run(24)},
      {"stripe short", kStripe + run(15), kStripe + run(15)},
      // slack_token
      {"slack", kSlack + run(10, "a1-"), marker("slack_token")},
      {"slack other type", cat({"xo", "xc-"}) + run(20), cat({"xo", "xc-"}) + run(20)},
      {"slack short", kSlack + run(9), kSlack + run(9)},
      // google_api_key
      {"google", kGoogle + run(35, "a_-Z") + "!", marker("google_api_key") + "!"},
      {"google longer", kGoogle + run(36), marker("google_api_key") + run(36).substr(35)},
      {"google short", kGoogle + run(34), kGoogle + run(34)},
      // jwt
      {"jwt", "id " + kJwtHead + run(8) + "." + kJwtHead + run(10) + "." + run(8, "x_-"),
       "id " + marker("jwt")},
      {"jwt short signature", kJwtHead + run(8) + "." + kJwtHead + run(8) + "." + run(7),
       kJwtHead + run(8) + "." + kJwtHead + run(8) + "." + run(7)},
      // bearer_token
      {"bearer", "Authorization: Bearer " + run(20, "a.~+/-") + "==",
       "Authorization: Bearer " + marker("bearer_token")},
      {"bearer lower case, unicode space", "bearer\xC2\xA0" + run(16),
       "bearer\xC2\xA0" + marker("bearer_token")},
      {"bearer back to back", "Bearer " + run(16) + "=Bearer " + run(17),
       "Bearer " + marker("bearer_token") + "Bearer " + marker("bearer_token")},
      {"bearer short", "Bearer " + run(15), "Bearer " + run(15)},
      {"bearer inside a word", "xbearer " + run(20), "xbearer " + run(20)},
      // url_password
      {"url password", "postgres://admin:" + run(9) + "@db:5432/x",
       "postgres://admin:" + marker("url_password") + "@db:5432/x"},
      {"url password with colon", "git+ssh://u:p:q@h",
       "git+ssh://u:" + marker("url_password") + "@h"},
      {"url without password", "https://user@host/p", "https://user@host/p"},
      // password
      {"password", "password=" + run(4), "password=" + marker("password")},
      {"api key quoted", "{\"api_key\": \"" + run(8) + "\"}",
       "{\"api_key\": \"" + marker("password") + "\"}"},
      {"token stops at a separator", "TOKEN : " + run(6) + "&x=1",
       "TOKEN : " + marker("password") + "&x=1"},
      {"password short", "password=" + run(3), "password=" + run(3)},
      {"password inside a word", "mypassword=" + run(8), "mypassword=" + run(8)},
      {"value already replaced", "api_key=" + kOpenAi + run(24), "api_key=" + marker("openai_key")},
      // Several rules in one text, each marker naming its own rule.
      {"two kinds", kGithub + run(30) + " and " + kAws + run(16, "B4"),
       marker("github_token") + " and " + marker("aws_access_key")},
      {"plain text", "nothing secret here: just words", "nothing secret here: just words"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(c.input), c.want) << c.what;
}

TEST(RedactText, UnchangedTextIsNotCopied) {
  std::string text = "a plain sentence without any credential in it";
  const char* before = text.data();
  EXPECT_FALSE(filter::redact_text(filter::rules(), text));
  EXPECT_EQ(text.data(), before);
  text = "password=" + run(8);
  EXPECT_TRUE(filter::redact_text(filter::rules(), text));
}

TEST(RedactText, RulesAreListedInOrder) {
  std::vector<std::string> names;
  for (const RedactionRule& r : filter::rules()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"private_key", "anthropic_key", "openai_key",
                                             "github_token", "aws_access_key", "aws_secret_key",
                                             "stripe_key", "slack_token", "google_api_key", "jwt",
                                             "bearer_token", "url_password", "password"}));
}

schema::Envelope envelope(Value payload, Value meta = Value::object()) {
  schema::Envelope e;
  e.seq = 3;
  e.session = "ses_x";
  e.source = "claude-code";
  e.payload = std::move(payload);
  e.meta = std::move(meta);
  return e;
}

TEST(FilterApply, FullKeepsEverything) {
  const std::string secret = "password=" + run(8);
  schema::Envelope e = envelope(Value{{"text", secret}}, Value{{"m", secret}});
  EXPECT_EQ(filter::apply(ContentLevel::Full, e), e);
}

TEST(FilterApply, RedactedChangesOnlyTexts) {
  const std::string key = kGithub + run(30);
  schema::Envelope e = envelope(
      Value{{key, key}, {"n", 5}, {"b", true}, {"z", nullptr}, {"list", Value::array({key, 1})}},
      Value{{"file", key}});
  schema::Envelope out = filter::apply(ContentLevel::Redacted, e);
  const std::string m = marker("github_token");
  EXPECT_EQ(
      out.payload,
      (Value{{key, m}, {"n", 5}, {"b", true}, {"z", nullptr}, {"list", Value::array({m, 1})}}));
  EXPECT_EQ(out.meta, (Value{{"file", m}}));
  EXPECT_EQ(out.seq, e.seq);
  EXPECT_EQ(out.session, e.session);
  EXPECT_EQ(out.source, e.source);
}

TEST(FilterApply, MetadataKeepsStructuralTextsOnly) {
  const std::string key = kGithub + run(30);
  schema::Envelope e = envelope(Value::parse(R"({
      "type": "assistant", "content": "h\u00e9llo", "empty": "", "n": 7, "ok": false,
      "Type": "x", "session-id": "y",
      "tool_input": {"file_path": "/ws/a.rs", "content": "secret stuff", "deep": {"cwd": "/ws"}},
      "tool_name": ["Edit", "Write"], "args": ["a", "bc"]
  })"),
                                Value{{"note", "long note " + key}});
  e.payload["id"] = key;
  schema::Envelope out = filter::apply(ContentLevel::Metadata, e);
  EXPECT_EQ(out.payload, Value::parse(R"({
      "type": "assistant", "content": "[omitted 5 chars]", "empty": "[omitted 0 chars]",
      "n": 7, "ok": false, "Type": "[omitted 1 chars]", "session-id": "[omitted 1 chars]",
      "tool_input": {"file_path": "/ws/a.rs", "content": "[omitted 12 chars]",
                     "deep": {"cwd": "/ws"}},
      "tool_name": ["Edit", "Write"], "args": ["[omitted 1 chars]", "[omitted 2 chars]"],
      "id": "[REDACTED:github_token]"
  })"));
  // `meta` is redacted, never reduced.
  EXPECT_EQ(out.meta, (Value{{"note", "long note " + marker("github_token")}}));

  EXPECT_EQ(filter::apply(ContentLevel::Metadata, envelope(Value("top"))).payload,
            Value("[omitted 3 chars]"));
  EXPECT_EQ(filter::apply(ContentLevel::Metadata, envelope(Value(12))).payload, Value(12));
  EXPECT_EQ(filter::apply(ContentLevel::Redacted, envelope(Value(12))).payload, Value(12));
}

}  // namespace
}  // namespace vq::pipeline
