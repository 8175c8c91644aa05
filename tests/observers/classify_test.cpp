#include "observers/normalizers/classify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vq::observers::util {
namespace {

using schema::CheckKind;
using schema::ToolCategory;

TEST(Classify, HeredocBodiesAndTerminatorsAreDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"pytest", "pytest\n"},
      {"cat <<EOF > t.sh\npytest\nEOF\nls", "cat <<EOF > t.sh\nls\n"},
      {"cat <<-'END'\n\tbody\n\tEND\necho", "cat <<-'END'\necho\n"},
      {"cat <<\"X\";echo\nx\n  X  \nafter\r\n", "cat <<\"X\";echo\nafter\n"},
      // A here-string starts nothing; an unterminated body swallows the rest.
      {"grep x <<< \"$v\"\npytest", "grep x <<< \"$v\"\npytest\n"},
      {"cat <<EOF\npytest", "cat <<EOF\n"},
      // The search ignores quotes.
      {"echo '<< word'\nx\nword\ny", "echo '<< word'\ny\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_heredocs(c.in), c.out) << c.in;
}

TEST(Classify, TestCommands) {
  struct Case {
    const char* command;
    bool test;
  } cases[] = {
      {"", false},
      {"pytest -q", true},
      {"FOO=1 sudo /usr/bin/pytest -q", true},
      {"sudo -u ci pytest", false},
      {"'pytest'", true},
      {"echo start && npm test", true},
      {"npm run test:unit", true},
      {"yarn run testall", true},
      {"npm run --silent test", false},
      {"pnpm exec vitest", true},
      {"npx --yes jest", true},
      {"npx -p pkg jest", false},
      {"uv run pytest", true},
      {"uv pip install pytest", false},
      {"hatch test", false},
      {"yarn test:unit", false},
      {"npm t", true},
      {"bun test", true},
      {"bun run test", false},
      {"pytest.exe", false},
      {"python.exe -m pytest", true},
      {"python -m pytest", true},
      {"python3 -m unittest discover", true},
      {"python -m", false},
      {"python -c \"import pytest\"", false},
      {"cargo test --all", true},
      {"cargo +nightly nextest run", true},
      {"go test ./...", true},
      {"go vet ./...", false},
      {"make test", true},
      {"(cd app && pytest)", true},
      {"env -i jest", false},  // options of a wrapper are not skipped
      {"cat <<EOF > t.sh\npytest\nEOF", false},
      {"ls | grep pytest", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_test_command(c.command), c.test) << c.command;
}

TEST(Classify, CheckKinds) {
  struct Case {
    const char* command;
    std::optional<CheckKind> kind;
  } cases[] = {
      {"", std::nullopt},
      {"npm run lint:fix", CheckKind::Lint},
      {"pnpm --filter web build", CheckKind::Build},
      {"npx prettier --check .", CheckKind::Format},
      {"python3 -m mypy src", CheckKind::Typecheck},
      {"cargo +nightly clippy", CheckKind::Lint},
      {"cargo clippy", CheckKind::Lint},
      {"cargo check", CheckKind::Typecheck},
      {"cargo fmt", CheckKind::Format},
      {"cargo run", std::nullopt},
      {"go vet ./...", CheckKind::Lint},
      {"go fmt", CheckKind::Format},
      {"go build", CheckKind::Build},
      {"make", std::nullopt},
      {"make all", std::nullopt},
      {"make -C sub build", CheckKind::Build},
      {"mvn", CheckKind::Build},
      {"mvn -q package", CheckKind::Build},
      {"gradle lint", CheckKind::Lint},
      {"dotnet run", std::nullopt},
      {"ruff check .", CheckKind::Lint},
      {"ruff", CheckKind::Lint},
      {"ruff format", CheckKind::Format},
      {"biome ci", CheckKind::Lint},
      {"tsc --noEmit", CheckKind::Typecheck},
      {"black .", CheckKind::Format},
      {"npm run typecheck", CheckKind::Typecheck},
      {"npm run", std::nullopt},
      {"yarn format", CheckKind::Format},
      {"npm install", std::nullopt},
      {"npm", std::nullopt},
      {"pnpm dlx eslint .", CheckKind::Lint},
      {"uv run mypy .", CheckKind::Typecheck},
      {"poetry build", std::nullopt},
      {"python -m", std::nullopt},
      {"cd app; eslint src && tsc", CheckKind::Lint},
      {"ls && tsc", CheckKind::Typecheck},
      // A line that runs tests is no check, whatever else it runs.
      {"npm run build && npm test", std::nullopt},
      {"echo start && npm test", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_kind_of(c.command), c.kind) << c.command;
  EXPECT_EQ(script_check_kind("check-types:watch"), CheckKind::Typecheck);
  EXPECT_EQ(script_check_kind("compile"), CheckKind::Build);
  EXPECT_EQ(script_check_kind("lints"), std::nullopt);
}

TEST(Classify, CompoundCommandSegments) {
  using S = std::vector<CommandSegment>;
  EXPECT_EQ(split_compound_command(""), (S{{"", ""}}));
  EXPECT_EQ(split_compound_command("a && b || c"),
            (S{{"a ", "&&"}, {" b ", "||"}, {" c", "\n"}, {"", ""}}));
  EXPECT_EQ(split_compound_command("pytest 2>&1 | tee log &"),
            (S{{"pytest 2>&1 ", "|"}, {" tee log ", "&"}, {"", "\n"}, {"", ""}}));
  EXPECT_EQ(split_compound_command("x <&3 &>out;;y"),
            (S{{"x <&3 &>out", ";"}, {"", ";"}, {"y", "\n"}, {"", ""}}));
}

TEST(Classify, TestOutcomes) {
  struct Case {
    const char* command;
    bool exit_ok;
    std::optional<bool> outcome;
  } cases[] = {
      {"", true, std::nullopt},
      {"ls", true, std::nullopt},
      {"pytest", true, true},
      {"pytest", false, false},
      {"pytest\n", false, false},
      {"cd app && pytest", false, false},
      {"pytest && echo done", true, true},
      {"pytest && echo done", false, std::nullopt},
      {"pytest; echo done", true, std::nullopt},
      {"pytest || true", true, std::nullopt},
      {"pytest | tee log", true, std::nullopt},
      {"pytest 2>&1 | tee log", true, std::nullopt},
      {"pytest 2>&1", false, false},
      {"pytest &", true, std::nullopt},
      {"pytest && rm -rf build || echo x", true, std::nullopt},
      {"pytest && a && b", true, true},
      {"(cd app && pytest)", true, true},
      {"pytest -x; jest", false, false},
      {"cat <<EOF\nbody\nEOF\npytest", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_outcome(c.command, c.exit_ok), c.outcome) << c.command << " " << c.exit_ok;
  }
}

TEST(Classify, TestCounts) {
  using C = TestCounts;
  struct Case {
    const char* output;
    TestCounts counts;
  } cases[] = {
      {"", C{}},
      {"5 passed, 2 failed in 0.31s", C{5, 2}},
      {"Tests: 1 failed, 3 passed, 4 total", C{3, 1}},
      {"1 failed, 2 passed, 1 error", C{2, 2}},
      {"Ran 6 tests in 0.002s\n\nFAILED (failures=1, errors=1)", C{4, 2}},
      {"test result: ok. 12 passed; 0 failed", C{12, 0}},
      {"Ran 3 tests in 0.001s\n\nOK", C{3, std::nullopt}},
      {"Ran 1 test\nFAILED (failures=3)", C{0, 3}},
      {"2 Passed", C{2, std::nullopt}},
      {"passed 2", C{}},
      {"failures=x", C{}},
      {"Ran many tests", C{}},
      {"+3 passing", C{3, std::nullopt}},
      {"-3 passing 4294967296 failed", C{}},
      {"4294967295 passed 1 passed", C{4294967295u, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_test_counts(c.output), c.counts) << c.output;
}

TEST(Classify, FailedTestNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_failed_test_names(""), V{});
  EXPECT_EQ(parse_failed_test_names("FAILED tests/a.py::t - assert 1\n"
                                    "FAILED (errors=1)\n"
                                    "test mod::b ... FAILED\n"
                                    "--- FAIL: TestC (0.00s)\n"
                                    "FAIL: test_d (m.T)\r\n"
                                    "  \u2715 renders (12 ms)\n"
                                    "\u00d7 handles (edge) case\n"
                                    "FAIL src/x.test.ts > suite > e\n"
                                    "FAIL src/x.test.ts\n"
                                    "FAILED tests/a.py::t - again\n"
                                    "test  ... FAILED\n"),
            (V{"tests/a.py::t", "mod::b", "TestC", "test_d (m.T)", "renders", "handles (edge) case",
               "src/x.test.ts > suite > e"}));
  std::string many;
  for (int i = 1; i <= 60; ++i) many += "FAILED t" + std::to_string(i) + " - boom\n";
  auto names = parse_failed_test_names(many);
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "t1");
  EXPECT_EQ(names.back(), "t50");
  // Names are cut to 200 characters, counted as characters rather than bytes.
  std::string longer = "FAIL: ";
  for (int i = 0; i < 250; ++i) longer += "\u00e9";
  auto cut = parse_failed_test_names(longer);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].size(), 400u);
}

TEST(Classify, ToolCategoryValueTextAndDigest) {
  EXPECT_EQ(tool_category(""), ToolCategory::Unknown);
  EXPECT_EQ(tool_category("mcp__ccd_session"), ToolCategory::Host);
  EXPECT_EQ(tool_category("TodoWrite"), ToolCategory::Host);
  EXPECT_EQ(tool_category("mcp__other__tool"), ToolCategory::Work);
  EXPECT_EQ(tool_category("Bash"), ToolCategory::Work);

  auto j =
      nlohmann::json::parse(R"([{"type":"text","text":"a"},{"type":"image"},"s",{"text":"b"}])");
  EXPECT_EQ(value_text(j), "a\nb");
  EXPECT_EQ(value_text(nlohmann::json::parse(R"({"text":"a"})")), "");
  EXPECT_EQ(value_text(nlohmann::json("plain")), "plain");
  EXPECT_EQ(value_text(nlohmann::json::array()), "");

  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(" \u00a0abc\n"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vq::observers::util
