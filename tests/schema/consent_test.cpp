#include "schema/consent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/wire/api.hpp"

namespace vq::schema::consent {
namespace {

Disclosure terms(std::optional<std::string> org, bool practice = false) {
  Disclosure t;
  t.org = std::move(org);
  t.dimensions = 5;
  t.retention_days = 90;
  t.max_retention_days = 365;
  t.practice = practice;
  return t;
}

TEST(DisclosureLines, DefaultWordingWithoutCompany) {
  for (const std::optional<std::string>& org :
       {std::optional<std::string>(), std::optional<std::string>("  "),
        std::optional<std::string>("\u3000\t")}) {
    EXPECT_EQ(disclosure_lines(terms(org)),
              (std::vector<std::string>{
                  "Vantorque drafts scores on 5 dimensions of how you work, with help from an AI "
                  "model. They are drafts: a person at the company that invited you reviews them "
                  "and makes every decision.",
                  "The company that invited you keeps this record for at most 90 days after your "
                  "application closes, and never more than 365 days in all; then it is deleted.",
                  "You can ask the company that invited you to delete your data, or ask for a "
                  "human review or an explanation of a decision, at any time from your record "
                  "page.",
              }));
  }
}

TEST(DisclosureLines, CompanyNameTrimmedAndKeptAsWritten) {
  std::vector<std::string> lines = disclosure_lines(terms("  acme Labs "));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("a person at acme Labs reviews them"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("acme Labs keeps this record for at most 90 days", 0), 0u);
  EXPECT_EQ(lines[2].rfind("You can ask acme Labs to delete your data", 0), 0u);
}

TEST(DisclosureLines, PracticeRunAndNumbers) {
  Disclosure t = terms(std::nullopt, true);
  t.retention_days = 30;
  t.max_retention_days = 1;
  t.dimensions = 0;
  std::vector<std::string> lines = disclosure_lines(t);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "This practice run is deleted 30 days after it was created.");
  EXPECT_EQ(lines[0].rfind("Vantorque drafts scores on 0 dimensions of how you work", 0), 0u);

  t.retention_days = 1;
  EXPECT_EQ(disclosure_lines(t)[1], "This practice run is deleted 1 days after it was created.");
}

TEST(DisclosureLines, PrivacyNoticeOnlyWhenNotBlank) {
  Disclosure t = terms("Acme");
  t.privacy_url = " \t";
  EXPECT_EQ(disclosure_lines(t).size(), 3u);
  t.privacy_url = "";
  EXPECT_EQ(disclosure_lines(t).size(), 3u);
  t.privacy_url = "  https://acme.test/privacy ";
  std::vector<std::string> lines = disclosure_lines(t);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "Privacy notice: https://acme.test/privacy");
}

// The backend's disclosure record feeds the lines as it is.
TEST(DisclosureLines, ReadsTheWireDisclosure) {
  Disclosure d{"Acme", 5, 90, 365, false, std::nullopt};
  EXPECT_EQ(disclosure_lines(d), disclosure_lines(terms("Acme")));
}

}  // namespace
}  // namespace vq::schema::consent
