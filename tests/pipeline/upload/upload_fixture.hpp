// A session journal, its key and the upload double on a loopback server, for the upload tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../journal_fixture.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/session_key.hpp"
#include "pipeline/upload/uploader.hpp"
#include "support/http_server.hpp"
#include "support/upload_backend.hpp"

namespace vq::pipeline::upload::testing {

namespace fs = std::filesystem;
using Route = testkit::UploadBackend::Route;

inline Journal open_journal(const fs::path& dir) {
  // Flushed only when a test says so, so it decides what is durable.
  auto j = Journal::open(dir, JournalSync{1u << 30, std::chrono::hours(1)});
  EXPECT_TRUE(j.ok()) << j.error().to_string();
  return std::move(j).value();
}

inline SessionKey load_key(const fs::path& dir) {
  auto k = SessionKey::load_or_create(dir);
  EXPECT_TRUE(k.ok()) << k.error().to_string();
  return std::move(k).value();
}

struct UploadFixture {
  pipeline::testing::TempDir tmp;
  Journal journal = open_journal(tmp.path());
  SessionKey key = load_key(tmp.path());
  testkit::UploadBackend backend{"ses_test", "tok", key.public_key()};
  testkit::HttpServer server{[this](const testkit::HttpExchange& in) {
    return backend.handle(in).value_or(testkit::HttpReply{404, {}, "no such route"});
  }};

  UploadFixture() { backend.set_base_url(server.url()); }

  // `n` more records, made durable unless told otherwise.
  void append(int n, bool durable = true, std::size_t pad = 0) {
    for (int i = 0; i < n; ++i) {
      auto a = journal.append(pipeline::testing::envelope(static_cast<int>(++appended_), pad));
      ASSERT_TRUE(a.ok()) << a.error().to_string();
    }
    if (durable) {
      ASSERT_TRUE(journal.sync().ok());
    }
  }

  // The journal's record lines, without their line feeds.
  std::vector<std::string> local_lines() const {
    std::vector<std::string> out;
    const std::string text = pipeline::testing::read_file(journal.path());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Short back-off and time-outs so retries are quick.
  UploadConfig config(std::string api = "") const {
    UploadConfig c = UploadConfig::make(api.empty() ? server.url() : api, "ses_test", "tok");
    c.backoff_initial = std::chrono::milliseconds(1);
    c.backoff_max = std::chrono::milliseconds(8);
    c.request_timeout = std::chrono::seconds(20);
    return c;
  }

  Uploader uploader() { return uploader(config()); }
  Uploader uploader(UploadConfig c) {
    auto u = Uploader::make(std::move(c), journal.path(), journal.durable());
    EXPECT_TRUE(u.ok()) << u.error().to_string();
    return std::move(u).value();
  }

 private:
  std::uint64_t appended_ = 0;
};

}  // namespace vq::pipeline::upload::testing
