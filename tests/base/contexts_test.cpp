#include "base/contexts.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(Contexts, TextsAndUrlsWithoutSecrets) {
  EXPECT_EQ(ctx::get("https://u:p@r.test/latest.txt?sig=abc"), "GET https://r.test/latest.txt");
  EXPECT_EQ(ctx::download("https://r.test/a.tgz?X-Amz-Signature=s#f"),
            "download https://r.test/a.tgz");
  EXPECT_EQ(ctx::cannot_reach("https://x-access-token:tok@git.test/org/repo.git"),
            "cannot reach https://git.test/org/repo.git");
  EXPECT_EQ(ctx::push_to("https://tok@git.test"), "push to https://git.test");
  EXPECT_EQ(ctx::bad_response("http://127.0.0.1:8080/v1/x"),
            "bad response from http://127.0.0.1:8080/v1/x");
  EXPECT_EQ(ctx::create_release_dir("/opt/v/.new", "/opt/v"),
            "create /opt/v/.new (is /opt/v writable? otherwise reinstall with the installer)");
  EXPECT_EQ(ctx::move("/a", "/b"), "move /a to /b");
  EXPECT_EQ(ctx::move_aside("/bin/v"), "move /bin/v aside");
  EXPECT_EQ(ctx::journal_line(3), "journal line 3");
  EXPECT_EQ(ctx::recorder_not_running("ses_1"), "the recorder for ses_1 is not running");
  EXPECT_EQ(ctx::listen_on("/run/x.sock"), "listen on /run/x.sock");
}

}  // namespace
}  // namespace vq
