// Upload throughput, run by hand:
//   vq-upload-bench [RECORDS]
// Journals RECORDS (default 100,000) records of about 1 KiB, then drains them all to the upload
// double on loopback (which checks every record's chain link) and, beside it, reads the same
// records with the journal reader alone in batches of the upload's bounds (500 records, 4 MiB),
// and once more to a server that only answers. Prints records per second for each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pipeline/journal.hpp"
#include "pipeline/journal_reader.hpp"
#include "pipeline/session_key.hpp"
#include "pipeline/upload/drain.hpp"
#include "support/http_server.hpp"
#include "support/upload_backend.hpp"

namespace fs = std::filesystem;
namespace upload = vq::pipeline::upload;
using Clock = std::chrono::steady_clock;

namespace {

vq::schema::Envelope envelope(int n) {
  vq::schema::Envelope e;
  e.session = "ses_bench";
  e.source = "claude-code";
  e.received_at = vq::time::Instant{1700000000 + n, 123456789};
  e.payload = vq::json::Value::object();
  e.payload["hook_event_name"] = "PostToolUse";
  e.payload["n"] = n;
  e.payload["pad"] = std::string(900, 'x');
  return e;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/vq-upload-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;

  auto journal = vq::pipeline::Journal::open(dir, vq::pipeline::JournalSync{});
  if (!journal.ok()) die(journal.error().to_string());
  for (int i = 0; i < records; ++i) {
    if (!journal->append(envelope(i)).ok()) die("append");
  }
  if (!journal->sync().ok()) die("sync");
  const double mib = static_cast<double>(fs::file_size(journal->path())) / (1024.0 * 1024.0);

  // The journal reader alone, in the upload's batches.
  {
    auto reader = vq::pipeline::JournalReader::open(journal->path());
    if (!reader.ok()) die(reader.error().to_string());
    const auto t0 = Clock::now();
    std::uint64_t read = 0;
    while (read < static_cast<std::uint64_t>(records)) {
      auto batch = reader->read_batch(records, 500, 4 * 1024 * 1024);
      if (!batch.ok() || batch->empty()) die("read_batch");
      read += batch->size();
    }
    const double s = seconds_since(t0);
    std::printf("journal reader: %d records (%.1f MiB) in %.3f s: %.0f records/s\n", records, mib,
                s, records / s);
  }

  // The drain to the double on loopback.
  auto key = vq::pipeline::SessionKey::load_or_create(dir);
  if (!key.ok()) die(key.error().to_string());
  vq::testkit::UploadBackend backend("ses_bench", "tok", key->public_key());
  vq::testkit::HttpServer server([&](const vq::testkit::HttpExchange& in) {
    return backend.handle(in).value_or(vq::testkit::HttpReply{404, {}, ""});
  });
  auto uploader =
      upload::Uploader::make(upload::UploadConfig::make(server.url(), "ses_bench", "tok"),
                             journal->path(), journal->durable());
  if (!uploader.ok()) die(uploader.error().to_string());
  const auto t0 = Clock::now();
  auto drained = upload::flush_envelopes(*uploader, std::nullopt);
  const double s = seconds_since(t0);
  if (!drained.ok() || *drained != static_cast<std::uint64_t>(records)) die("drain");
  std::printf("upload drain:   %d records in %zu batches in %.3f s: %.0f records/s\n", records,
              backend.batch_sizes().size(), s, records / s);

  // The same drain to a server that only answers (the last seq of each batch), so the client's
  // own share shows.
  vq::testkit::HttpServer echo([](const vq::testkit::HttpExchange& in) {
    const std::size_t at = in.body.rfind("{\"seq\":");
    const std::string seq = in.body.substr(at + 7, in.body.find(',', at) - at - 7);
    return vq::testkit::HttpReply{200, {}, "{\"stored_through\":" + seq + "}"};
  });
  auto plain = upload::Uploader::make(upload::UploadConfig::make(echo.url(), "ses_bench", "tok"),
                                      journal->path(), journal->durable());
  if (!plain.ok()) die(plain.error().to_string());
  const auto t1 = Clock::now();
  auto answered = upload::flush_envelopes(*plain, std::nullopt);
  const double s1 = seconds_since(t1);
  if (!answered.ok() || *answered != static_cast<std::uint64_t>(records)) die("drain");
  std::printf("upload drain to a server that only answers: %.3f s: %.0f records/s\n", s1,
              records / s1);
  fs::remove_all(dir);
  return 0;
}
