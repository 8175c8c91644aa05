#include "base/contexts.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(Contexts, TextsAndUrlsWithoutSecrets) {
  EXPECT_EQ(ctx::download("https://r.test/a.tgz?X-Amz-Signature=s#f"),
            "download https://r.test/a.tgz");
  EXPECT_EQ(ctx::cannot_reach("https://x-access-token:tok@git.test/org/repo.git"),
            "cannot reach https://git.test/org/repo.git");
  EXPECT_EQ(ctx::push_to("https://tok@git.test"), "push to https://git.test");
  EXPECT_EQ(ctx::journal_line(3), "journal line 3");
  EXPECT_EQ(ctx::recorder_not_running("ses_1"), "the recorder for ses_1 is not running");
  EXPECT_EQ(ctx::listen_on("/run/x.sock"), "listen on /run/x.sock");
}

}  // namespace
}  // namespace vq
