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

// Whatever the login holds, no part of it is shown; addresses without one stay as written.
TEST(Contexts, AnAddressLosesItsLoginWhereverItEnds) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://tok:secret@127.0.0.1:9", "https://127.0.0.1:9"},
      {"https://tok:se/cret@127.0.0.1:9", "https://127.0.0.1:9"},
      {"https://tok:se?cret@127.0.0.1:9/p", "https://127.0.0.1:9/p"},
      {"https://tok:se#cret@h.test", "https://h.test"},
      {"https://tok:se%2Fcret@h.test/a", "https://h.test/a"},
      {"https://user@h.test", "https://h.test"},
      {"https://u:p;opt@h.test", "https://h.test"},
      {"tok:secret@127.0.0.1:9", "127.0.0.1:9"},
      {"https://a@b@h.test/x", "https://h.test/x"},
      {"https://h.test/a@b", "https://h.test/a@b"},
      {"https://127.0.0.1:9", "https://127.0.0.1:9"},
      {"http://[::1]:8/p?q=1#f", "http://[::1]:8/p"},
      {"ssh://git@h.test/r.git", "ssh://h.test/r.git"},
      {"not a url", "not a url"},
      {"h.test/p?next=https://u:p@x.test", "h.test/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::url_for_message(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace vq
