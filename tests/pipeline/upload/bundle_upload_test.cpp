#include "pipeline/upload/bundle_upload.hpp"

#include "upload_fixture.hpp"

namespace vq::pipeline::upload {
namespace {

using testing::Route;
using testing::UploadFixture;
using testkit::Fault;
using Kind = UploadError::Kind;
namespace fs = std::filesystem;

struct BundleFixture : UploadFixture {
  fs::path bundle = tmp.path() / "bundle.tar.gz";
  std::string bytes;
  Uploader up = uploader();

  BundleFixture() {
    for (int i = 0; i < 20000; ++i) bytes += static_cast<char>((i * 7919) & 0xff);
    pipeline::testing::write_file(bundle, bytes);
  }

  Result<BundleResponse> run() { return upload_bundle(up, bundle); }
};

TEST(UploadBundle, PresignedThenComplete) {
  BundleFixture f;
  auto done = f.run();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->bundle_id, "bnd_1");
  EXPECT_EQ(done->bytes, f.bytes.size());
  EXPECT_EQ(f.backend.bundle(), f.bytes);
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/sessions/ses_test/bundle/presign");
  EXPECT_EQ(requests[0].body, R"({"bytes":20000})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");

  // The transfer: the answered headers, its length, nothing of the program's own.
  const auto& put = requests[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/store/bnd_1");
  EXPECT_EQ(put.query, "X-Grant=grant-0123456789abcdef0123&v=1");
  EXPECT_EQ(put.header("Content-Length"), "20000");
  EXPECT_FALSE(put.header("Transfer-Encoding"));
  EXPECT_FALSE(put.header("Authorization"));
  EXPECT_FALSE(put.header("Content-Type"));
  std::vector<std::string> store_headers;
  for (const auto& [name, value] : put.headers)
    if (name.starts_with("X-Store")) store_headers.push_back(name + "=" + value);
  EXPECT_EQ(store_headers,
            (std::vector<std::string>{"X-Store-Class=standard", "X-Store-Owner=ses_test"}));

  EXPECT_EQ(requests[2].path, "/v1/sessions/ses_test/bundle/bnd_1/complete");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok");
}

// Which failures lead to the direct upload and which are returned.
TEST(UploadBundle, FallbacksAndFailures) {
  struct Case {
    Route route;
    Fault fault;
    bool direct;
    std::optional<Kind> failure;  // when not direct
  };
  const std::vector<Case> cases = {
      {Route::Presign, Fault::status_only(404, "no"), true, {}},
      {Route::Presign, Fault::status_only(501, "no"), true, {}},
      {Route::Presign, Fault::status_only(405, "no"), false, Kind::Rejected},
      {Route::Presign, Fault::status_only(425, "no"), false, Kind::Server},
      {Route::Presign, Fault::status_only(500, "no"), false, Kind::Server},
      {Route::Presign, Fault::status_only(200, "{}"), false, Kind::Protocol},
      {Route::Presigned, Fault::status_only(403, "no"), true, {}},
      {Route::Presigned, Fault::status_only(425, "no"), true, {}},
      {Route::Presigned, Fault::status_only(411, "length"), true, {}},
      {Route::Presigned, Fault::status_only(501, "chunked"), true, {}},
      {Route::Presigned, Fault::status_only(408, "no"), false, Kind::Server},
      {Route::Presigned, Fault::status_only(429, "no"), false, Kind::Server},
      {Route::Presigned, Fault::status_only(503, "no"), false, Kind::Server},
      {Route::Presigned, Fault::drop_after_store(), false, Kind::Network},
      {Route::Complete, Fault::status_only(409, "no"), true, {}},
      {Route::Complete, Fault::status_only(425, "no"), false, Kind::Server},
      {Route::Complete, Fault::status_only(503, "no"), false, Kind::Server},
      {Route::Bundle, Fault::status_only(404, "no"), false, Kind::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.route)) + " " + std::to_string(c.fault.status));
    BundleFixture f;
    if (c.route == Route::Bundle) f.backend.set_presign(false);
    f.backend.fail(c.route, c.fault);
    auto done = f.run();
    EXPECT_EQ(f.backend.count(Route::Bundle), c.direct || c.route == Route::Bundle ? 1u : 0u);
    if (c.direct) {
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      EXPECT_EQ(*done, (BundleResponse{"bnd_direct", f.bytes.size()}));
      EXPECT_EQ(f.backend.bundle(), f.bytes);
      const auto direct = f.server.requests().back();
      EXPECT_EQ(direct.header("Content-Type"), "application/gzip");
      EXPECT_EQ(direct.header("Content-Length"), "20000");
      EXPECT_EQ(direct.header("Authorization"), "Bearer tok");
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(upload_error_of(done.error()).kind, c.failure);
    }
  }
}

TEST(UploadBundle, LocalFailuresAndABadMethod) {
  BundleFixture f;
  auto missing = upload_bundle(f.up, f.tmp.path() / "gone.tar.gz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(upload_error_of(missing.error()).kind, Kind::Journal);
  EXPECT_TRUE(missing.error().message().starts_with("journal i/o: ")) << missing.error().message();
  EXPECT_TRUE(f.server.requests().empty());

  auto body = open_bundle_body(f.tmp.path() / "gone.tar.gz");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(upload_error_of(body.error()).kind, Kind::Journal);

  f.backend.set_presign(true, "P UT");
  auto bad = f.run();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "protocol error: presign method P UT");
  EXPECT_EQ(f.backend.count(Route::Bundle), 0u);
}

TEST(UploadBundle, ThePresignedGrantStaysOutOfTexts) {
  // A store that quotes the request back; and a store nobody listens on.
  BundleFixture f;
  f.backend.fail(
      Route::Presigned,
      Fault::status_only(503,
                         "denied GET /store/bnd_1?X-Grant=grant-0123456789abcdef0123&v=1 "
                         "(grant grant-0123456789abcdef0123)"));
  auto quoted = f.run();
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().message().find("grant-0123"), std::string::npos)
      << quoted.error().message();

  // A presigned place in plain http elsewhere is passed over for the direct upload.
  BundleFixture g;
  testkit::HttpServer presigner([&](const testkit::HttpExchange& in) -> testkit::HttpReply {
    if (in.path.ends_with("/presign")) {
      return {
          200,
          {},
          R"({"bundle_id":"b","method":"PUT","url":"http://store.example/b?sig=secretsecretsecret","headers":{},"expires_at":"2030-01-01T00:00:00Z"})"};
    }
    return g.backend.handle(in).value_or(testkit::HttpReply{404, {}, ""});
  });
  Uploader u = g.uploader(g.config(presigner.url()));
  auto passed = upload_bundle(u, g.bundle);
  ASSERT_TRUE(passed.ok()) << passed.error().to_string();
  EXPECT_EQ(passed->bundle_id, "bnd_direct");
  EXPECT_EQ(g.backend.bundle(), g.bytes);
}

}  // namespace
}  // namespace vq::pipeline::upload
