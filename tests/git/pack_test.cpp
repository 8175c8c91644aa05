// pkt-lines, the report check, the choice of objects to push and the pack itself.
#include "git/pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "git/push.hpp"
#include "repo_fixture.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using fixture::commit_all;
using fixture::write;

std::string pkt(std::string_view payload) {
  std::string out;
  pkt_line(out, payload);
  return out;
}

ObjectId id_of(const fs::path& repo, std::string_view rev) {
  auto id = parse_object_id(fixture::trim(testkit::git(repo, {"rev-parse", std::string(rev)})));
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : ObjectId{};
}

TEST(PktLines, WriteAndRead) {
  EXPECT_EQ(pkt("unpack ok\n"), "000eunpack ok\n");
  auto packets = read_pkt_lines(pkt("a") + "0000" + "0001" + "0002" + pkt(""));
  ASSERT_TRUE(packets.ok());
  ASSERT_EQ(packets->size(), 5u);
  EXPECT_EQ((*packets)[0], (Packet{Packet::Kind::kData, "a"}));
  EXPECT_EQ((*packets)[1].kind, Packet::Kind::kFlush);
  EXPECT_EQ((*packets)[2].kind, Packet::Kind::kDelimiter);
  EXPECT_EQ((*packets)[3].kind, Packet::Kind::kResponseEnd);
  EXPECT_EQ((*packets)[4], (Packet{Packet::Kind::kData, ""}));

  struct Bad {
    std::string body;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"000", "truncated pkt-line"},
      {pkt("ok") + "00", "truncated pkt-line"},
      {"0003", "bad pkt-line length 3"},
      {"zzzz", "pkt-line length: invalid digit found in string"},
      {"0010ab", "bad pkt-line length 16"},
  };
  for (const auto& b : bad) {
    auto r = read_pkt_lines(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_EQ(r.error().to_string(), b.error);
  }
}

TEST(ReportStatus, Table) {
  const std::string ref = "refs/heads/main";
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000", ""},
      // Lines may come on the side-band's first channel.
      {pkt("\x01unpack ok\n") + pkt("\x01ok refs/heads/main\n") + "0000", ""},
      {pkt("unpack index-pack abnormal exit\n") + "0000",
       "the server could not unpack the push: unpack index-pack abnormal exit"},
      {pkt("unpack ok\n") + pkt("ng refs/heads/main protected branch\n") + "0000",
       "the server rejected the push: ng refs/heads/main protected branch"},
      {pkt("unpack ok\n") + "0000", "the server did not confirm the push: unpack ok"},
      {pkt("unpack ok\n") + pkt("ok refs/heads/other\n"),
       "the server did not confirm the push: unpack ok | ok refs/heads/other"},
      {"", "the server did not confirm the push: "},
  };
  for (const auto& c : cases) {
    auto r = check_report_status(c.body, ref);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(Advertisement, ReadsRefsAndCapabilities) {
  const std::string a(40, 'a'), b(40, 'b');
  std::string zero(40, '0');
  std::string body = pkt("# service=git-receive-pack\n") + "0000" +
                     pkt(a + " refs/heads/main\0report-status  delete-refs ofs-delta\n"s) +
                     pkt(b + " refs/tags/v1\0ignored\n"s) + pkt("xyz refs/heads/bad\n") +
                     pkt("nospace\n") + "0000";
  auto ad = parse_advertisement(body);
  ASSERT_TRUE(ad.ok()) << ad.error().to_string();
  ASSERT_EQ(ad->refs.size(), 2u);
  EXPECT_EQ(ad->refs[0].first, "refs/heads/main");
  EXPECT_EQ(to_hex(ad->refs[0].second), a);
  EXPECT_EQ(ad->refs[1].first, "refs/tags/v1");
  EXPECT_EQ(ad->capabilities,
            (std::vector<std::string>{"report-status", "delete-refs", "ofs-delta"}));

  const std::string service = pkt("# service=git-receive-pack\n") + "0000";
  auto empty =
      parse_advertisement(service + pkt(zero + " capabilities^{}\0report-status\n"s) + "0000");
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->refs.empty());
  EXPECT_EQ(empty->capabilities, (std::vector<std::string>{"report-status"}));

  auto v2 = parse_advertisement(pkt("version 2\n") + pkt("agent=git/2\n") + "0000");
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().to_string(), "the server answered with Git protocol version 2");

  // Without the receive-pack service line the answer is not from a git server that takes
  // pushes, however well its refs read.
  const std::string no_service =
      "the server did not answer as a Git server (no \"# service=git-receive-pack\" line)";
  for (const std::string& body :
       {""s, "0000"s, pkt(a + " refs/heads/main\0report-status\n"s) + "0000",
        pkt("# service=git-upload-pack\n") + "0000" +
            pkt(a + " refs/heads/main\0report-status\n"s) + "0000"}) {
    auto ad_without = parse_advertisement(body);
    ASSERT_FALSE(ad_without.ok()) << body;
    EXPECT_EQ(ad_without.error().to_string(), no_service);
  }
}

class ObjectsToPush : public ::testing::Test {
 protected:
  void SetUp() override { fixture::init_repo(repo_); }
  std::vector<std::string> hexes(const std::vector<ObjectId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(to_hex(id));
    return out;
  }
  testkit::TempDir dir_;
  fs::path repo_ = dir_.path() / "ws";
};

TEST_F(ObjectsToPush, WholeHistoryWithoutOldAndOnlyTheDifferenceWithIt) {
  write(repo_ / "src/a.txt", "a");
  write(repo_ / "src/b.txt", "b");
  write(repo_ / "src/c.txt", "c");
  commit_all(repo_);
  const ObjectId first = id_of(repo_, "HEAD");
  auto all = objects_to_push(repo_, first, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 6u);  // commit, root tree, src tree, three blobs
  EXPECT_EQ(all->front(), first);
  EXPECT_TRUE(std::is_sorted(all->begin() + 1, all->end()));

  write(repo_ / "src/b.txt", "b2");
  commit_all(repo_);
  const ObjectId second = id_of(repo_, "HEAD");
  auto diff = objects_to_push(repo_, second, first);
  ASSERT_TRUE(diff.ok()) << diff.error().to_string();
  EXPECT_EQ(diff->size(), 4u);  // commit, root tree, src tree, the new blob
  EXPECT_EQ(diff->front(), second);

  // Content the fork's snapshot already holds is not sent again; a blob new to two commits
  // goes with the first commit reached.
  write(repo_ / "src/c-copy.txt", "c");
  write(repo_ / "src/d.txt", "d");
  commit_all(repo_);
  write(repo_ / "e.txt", "e");
  commit_all(repo_);
  const ObjectId fourth = id_of(repo_, "HEAD");
  auto more = objects_to_push(repo_, fourth, second);
  ASSERT_TRUE(more.ok());
  std::vector<std::string> got = hexes(*more);
  const std::string blob_c =
      fixture::trim(testkit::git(repo_, {"rev-parse", "HEAD:src/c-copy.txt"}));
  const std::string blob_d = fixture::trim(testkit::git(repo_, {"rev-parse", "HEAD:src/d.txt"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), blob_c), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), blob_d), 1);
  // Two commits, two root trees and one src tree (the later commit's src tree is the same),
  // the new blobs d and e.
  EXPECT_EQ(got.size(), 2u + 2u + 1u + 2u);
}

TEST_F(ObjectsToPush, ForkSafetyRefusals) {
  write(repo_ / "a.txt", "a");
  commit_all(repo_);
  const ObjectId base = id_of(repo_, "HEAD");
  write(repo_ / "a.txt", "rewritten");
  testkit::git(repo_, {"add", "--all"});
  testkit::git(repo_, {"commit", "--quiet", "--amend", "-m", "rewrite"});
  const ObjectId rewritten = id_of(repo_, "HEAD");

  ObjectId unknown{};
  unknown.fill(0xab);
  auto missing = objects_to_push(repo_, rewritten, unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "the session fork has commit " + to_hex(unknown) +
                                             " that this workspace does not; not overwriting it");
  auto moved = objects_to_push(repo_, rewritten, base);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().to_string(),
            "the session fork moved to " + to_hex(base) +
                ", which is not in this workspace's history; not overwriting it");
  auto pack = pack_task(repo_, rewritten, base, "refs/heads/main", {});
  EXPECT_FALSE(pack.ok());
}

TEST_F(ObjectsToPush, SubmoduleEntriesAreNeitherWalkedNorSent) {
  write(repo_ / "a.txt", "a");
  const std::string sub_commit(40, '1');
  testkit::git(repo_, {"update-index", "--add", "--cacheinfo", "160000," + sub_commit + ",lib"});
  commit_all(repo_);
  auto all = objects_to_push(repo_, id_of(repo_, "HEAD"), std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size(), 3u);  // commit, tree, a.txt
}

TEST_F(ObjectsToPush, PackTaskBodyIsACommandAndAPackGitAccepts) {
  write(repo_ / "dir/x.bin", std::string(100000, 'x') + "\x01\x02");
  write(repo_ / "y.txt", "y\n");
  commit_all(repo_);
  const ObjectId head = id_of(repo_, "HEAD");
  auto req =
      pack_task(repo_, head, std::nullopt, "refs/heads/main", {"report-status", "ofs-delta"});
  ASSERT_TRUE(req.ok()) << req.error().to_string();
  EXPECT_EQ(req->objects, 5u);
  const std::string command = std::string(40, '0') + " " + to_hex(head) +
                              " refs/heads/main\0report-status ofs-delta agent=vantorque/0.22.0\n"s;
  ASSERT_TRUE(req->body.starts_with(pkt(command) + "0000PACK"));

  auto bare = pack_task(repo_, head, std::nullopt, "refs/heads/main", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->body.find("\0 agent=vantorque/0.22.0\n"s) != std::string::npos);

  // The pack part, fed to git's own reader into a fresh repository, gives back every object.
  const fs::path other = dir_.path() / "other";
  testkit::git(dir_.path(), {"init", "--quiet", "--bare", other.string()});
  const std::string pack = req->body.substr(pkt(command).size() + 4);
  const fs::path pack_file = dir_.path() / "p.pack";
  write(pack_file, pack);
  testkit::git(other, {"index-pack", "-o", (dir_.path() / "p.idx").string(), pack_file.string()});
  auto verify = testkit::git_run(other, {"verify-pack", "-v", pack_file.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_NE(verify.out.find(to_hex(head) + " commit"), std::string::npos) << verify.out;
}

}  // namespace
}  // namespace vq::git
