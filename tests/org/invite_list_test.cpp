#include "org/invite_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::org {
namespace {

constexpr const char* A = "ann.lee+x@mail.example.com";

std::vector<InvitePerson> people_of(const std::string& text) {
  auto read = parse_invite_list(text);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
  return read.ok() ? *read : std::vector<InvitePerson>{};
}

std::string failure_of(const std::string& text) {
  auto read = parse_invite_list(text);
  EXPECT_FALSE(read.ok());
  if (read.ok()) return {};
  EXPECT_EQ(read.error().code, "usage");
  EXPECT_FALSE(read.error().status.has_value());
  return read.error().message;
}

TEST(LooksLikeEmail, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"a@b.c", true},    {"first.last+tag@mail.example.co.uk", true},
      {"@b.c", false},    {"a@b", false},          // a bare machine name
      {"a@.bc", false},                            // its only dot first
      {"a@bc.", false},                            // its only dot last
      {"a@b@c.d", false},                          // a second "@"
      {"a b@c.d", false}, {"a@c.d\u00a0", false},  // Unicode white space
      {"<a@b.c>", false}, {"a,b@c.d", false},
      {"a;b@c.d", false}, {"\"a\"@b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_email(c.text), c.ok) << c.text;
}

TEST(NormalizeHeader, KeepsOnlyLetters) {
  EXPECT_EQ(normalize_header("E-Mail Address"), "emailaddress");
  EXPECT_EQ(normalize_header("external_id"), "externalid");
  EXPECT_EQ(normalize_header("First Name"), "firstname");
}

struct Expect {
  std::string email;
  std::optional<std::string> name;
};

TEST(InviteList, FreeForms) {
  const std::string a = A;
  struct Case {
    std::string line;
    Expect want;
  } cases[] = {
      {"Ann Lee <" + a + ">", {a, "Ann Lee"}},
      {"\"Lee, Ann\" <" + a + ">", {a, "Lee, Ann"}},
      {"Ann Lee, <" + a + ">", {a, "Ann Lee"}},
      {a, {a, std::nullopt}},
      {"Ann Lee, " + a, {a, "Ann Lee"}},
      {a + ";Ann Lee", {a, "Ann Lee"}},
      {"Ann Lee\t" + a, {a, "Ann Lee"}},
      {"a;b," + a, {a, "a;b"}},            // both ";" and ",": the comma splits
      {"Ann,,Lee," + a, {a, "Ann  Lee"}},  // empty fields join too
      {"\"He said \"\"hi\"\"\"," + a, {a, "He said \"hi\""}},
  };
  for (const auto& c : cases) {
    auto people = people_of(c.line);
    ASSERT_EQ(people.size(), 1u) << c.line;
    EXPECT_EQ(people[0].email, c.want.email) << c.line;
    EXPECT_EQ(people[0].name, c.want.name) << c.line;
    EXPECT_EQ(people[0].line, 1u);
    EXPECT_FALSE(people[0].external_id);
  }
}

TEST(InviteList, HeaderRows) {
  const std::string a = A;
  auto people = people_of("E-mail,First name,Last name,external_id\n" + a + ",Ann,Lee,A-17\n" +
                          "bo@x.io,,Lee,\n");
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, "Ann Lee");
  EXPECT_EQ(people[0].external_id, "A-17");
  EXPECT_EQ(people[0].line, 2u);
  EXPECT_EQ(people[1].name, "Lee");
  EXPECT_FALSE(people[1].external_id);

  // The leftmost matching column wins; a name column beats first and last names.
  people = people_of("mail;Full Name;email;first name\nx@y.zz;Bo Yi;other@y.zz;Q\n");
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].email, "x@y.zz");
  EXPECT_EQ(people[0].name, "Bo Yi");

  EXPECT_EQ(failure_of("name,phone\n"), "line 1: no email address for name phone");
  EXPECT_EQ(failure_of(a + "\nemail,name\n"), "line 2: no email address for email name");
}

TEST(InviteList, BadLinesAreAllReportedByLine) {
  const std::string a = A;
  EXPECT_EQ(failure_of("Ann, L@host"), "line 1: no email address for Ann L@host");
  EXPECT_EQ(failure_of("L@host"), "line 1: not an email address (L@host)");
  EXPECT_EQ(failure_of(a + "\nANN.LEE+X@MAIL.EXAMPLE.COM\n"),
            "line 2: already in the list (ANN.LEE+X@MAIL.EXAMPLE.COM)");
  // Blank, white and comment lines are counted; reports come sorted by line.
  std::string text = "# people\n\n   \n" + a + "\nbad@@x.io\nok@x.io\nworse@\n";
  EXPECT_EQ(failure_of(text),
            "line 5: not an email address (bad@@x.io)\nline 7: not an email address (worse@)");
  // In header mode a bad address is reported the same way.
  EXPECT_EQ(failure_of("email,name\nnope@x,Bo\n"), "line 2: not an email address (nope@x,Bo)");
}

TEST(InviteList, NobodyInIt) {
  EXPECT_EQ(failure_of("# only\n# comments\n"), "the list has nobody in it");
  EXPECT_EQ(failure_of("email,name\n"), "the list has nobody in it");
  EXPECT_EQ(failure_of(""), "the list has nobody in it");
  EXPECT_EQ(failure_of(" , \n"), "the list has nobody in it");  // empty email, empty name
}

TEST(InviteList, ByteOrderMarkAndCrlfReadAsPlain) {
  const std::string plain = "email,name\nann@x.io,Ann\n\nbo@y.io,Bo\n";
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = people_of(plain), b = people_of(crlf);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a[i].email, b[i].email);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].line, b[i].line);
  }
  EXPECT_EQ(b[1].line, 4u);
}

TEST(InviteList, LongNamesAreCut) {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "é";
  auto people = people_of(name + " <a@b.cd>");
  ASSERT_EQ(people.size(), 1u);
  std::string want;
  for (int i = 0; i < 120; ++i) want += "é";
  EXPECT_EQ(people[0].name, want);
}

TEST(InviteList, UnicodeCaseIsOneAddress) {
  EXPECT_EQ(failure_of("änn@x.de\nÄNN@X.DE\n"), "line 2: already in the list (ÄNN@X.DE)");
}

}  // namespace
}  // namespace vq::org
