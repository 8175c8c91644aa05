#include "pipeline/upload/drain.hpp"

#include "base/text/lines.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/journal_error.hpp"
#include "pipeline/journal_reader.hpp"
#include "platform/files.hpp"
#include "schema/journal_record.hpp"

namespace vq::pipeline::upload {

namespace http = session::http;

namespace {

http::Request post(const Uploader& uploader, std::string_view path, std::string content_type,
                   std::string body) {
  http::Request request("POST", session_url(uploader.config, path));
  request.headers.push_back(bearer(uploader.config));
  if (!content_type.empty()) request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  return request;
}

std::string batch_body(const std::vector<JournalLine>& batch) {
  std::size_t size = 0;
  for (const JournalLine& line : batch) size += line.text.size() + 1;
  std::string body;
  body.reserve(size);
  for (const JournalLine& line : batch) {
    body += line.text;
    body += '\n';
  }
  return body;
}

// The batch step before a 413 is looked at.
Result<std::uint64_t> batch_step(Uploader& uploader) {
  const std::uint64_t from = uploader.stored_through + 1;
  const std::uint64_t durable = uploader.head->seq();
  if (from > durable) return std::uint64_t{0};
  if (uploader.reader.next_seq() != from) {
    if (auto sought = uploader.reader.seek(from); !sought) {
      return UploadError::journal(sought.error()).to_error();
    }
  }
  auto batch =
      uploader.reader.read_batch(durable, uploader.batch_limit, uploader.config.batch_bytes);
  if (!batch) return UploadError::journal(batch.error()).to_error();
  if (batch->empty()) {
    return UploadError::protocol("journal has no record " + std::to_string(from) + " although " +
                                 std::to_string(durable) + " is durable")
        .to_error();
  }
  // The backend takes only records that follow on one another: a batch ends before a gap that a
  // repair of the journal left, so what lies before it is stored (the next batch seeks again).
  for (std::size_t i = 1; i < batch->size(); ++i) {
    if ((*batch)[i].seq != (*batch)[i - 1].seq + 1) {
      batch->erase(batch->begin() + static_cast<std::ptrdiff_t>(i), batch->end());
      break;
    }
  }
  const std::uint64_t last = batch->back().seq;
  http::Request request = post(uploader, "envelopes", "application/x-ndjson", batch_body(*batch));
  batch->clear();
  batch->shrink_to_fit();
  VQ_ASSIGN(EnvelopeBatchResponse answer,
            read_answer<EnvelopeBatchResponse>(uploader.client.send(request)));

  const std::uint64_t st = answer.stored_through;
  const std::uint64_t before = uploader.stored_through;
  if (st > last && st > uploader.head->seq()) {
    // More than was sent and more than this journal has: the backend holds another chain.
    return UploadError::rejected(200, "server claims seq " + std::to_string(st) +
                                          " stored but only " + std::to_string(last) + " was sent")
        .to_error();
  }
  // A value past the batch but within the durable journal means the backend already held those
  // records (sent by an earlier run); the upload goes on after them, as after a heartbeat.
  uploader.stored_through = st;
  if (st < from) {
    return UploadError::protocol("server stored nothing of " + std::to_string(from) +
                                 "..=" + std::to_string(last) + " (stored_through " +
                                 std::to_string(st) + ")")
        .to_error();
  }
  return st - before;
}

bool past(const Uploader& uploader, std::optional<wait::TimePoint> deadline, Duration delay) {
  return deadline && uploader.clock->now() + delay > *deadline;
}

}  // namespace

Result<std::uint64_t> send_batch(Uploader& uploader) {
  auto stepped = batch_step(uploader);
  if (stepped) return stepped;
  const UploadError e = upload_error_of(stepped.error());
  if (e.kind == UploadError::Kind::Rejected && e.status == 413 && uploader.batch_limit >= 2) {
    uploader.batch_limit /= 2;
    return UploadError::server(
               413, "batch too large, retrying with " + std::to_string(uploader.batch_limit))
        .to_error();
  }
  return stepped;
}

Result<std::uint64_t> flush_envelopes(Uploader& uploader, std::optional<Duration> budget,
                                      crypto::RandomSource* random) {
  std::optional<wait::TimePoint> deadline;
  if (budget) deadline = uploader.clock->after(*budget);
  wait::Backoff backoff = retry_backoff(uploader.config, random);
  for (;;) {
    auto stepped = send_batch(uploader);
    if (stepped) {
      if (*stepped == 0 && uploader.stored_through >= uploader.head->seq()) {
        return uploader.stored_through;
      }
      backoff.reset();
      continue;
    }
    UploadError e = upload_error_of(stepped.error());
    if (!e.transient()) return stepped;
    const Duration delay = backoff.next_delay();
    if (past(uploader, deadline, delay)) return UploadError::deadline(std::move(e)).to_error();
    uploader.clock->sleep_for(delay);
  }
}

Result<HeartbeatResponse> send_heartbeat(Uploader& uploader, const SessionKey& key,
                                         std::vector<ObserverBeat> observers) {
  const Checkpoint cp = signed_checkpoint(uploader, key);
  HeartbeatRequest body{cp.last_seq, cp.chain_head, cp.signature, std::move(observers),
                        time::now_utc()};
  VQ_ASSIGN(HeartbeatResponse answer,
            read_answer<HeartbeatResponse>(uploader.client.send(
                post(uploader, "heartbeat", "application/json", body.to_json()))));
  if (answer.stored_through <= uploader.head->seq())
    uploader.stored_through = answer.stored_through;
  return answer;
}

Result<HeartbeatResponse> opening_heartbeat(Uploader& uploader, const SessionKey& key,
                                            std::vector<ObserverBeat> observers) {
  VQ_ASSIGN(HeartbeatResponse answer, send_heartbeat(uploader, key, std::move(observers)));
  const std::uint64_t durable = uploader.head->seq();
  if (answer.stored_through > durable) {
    return UploadError::rejected(200, "server has seq " + std::to_string(answer.stored_through) +
                                          " but the local journal ends at " +
                                          std::to_string(durable))
        .to_error();
  }
  return answer;
}

namespace drain_cpp {
namespace {

// The hash that the first record numbered `seq` among the lines a repair set aside in `dir`
// claims; none when no such line reads as a record. Read a piece at a time, one line held (one
// longer than any record is not looked into).
std::optional<std::string> set_aside_hash(const std::filesystem::path& dir, std::uint64_t seq) {
  platform::FileOps& files = platform::real_file_ops();
  auto opened = files.open_regular(dir / Journal::kDamagedFileName);
  if (!opened || !*opened) return std::nullopt;
  platform::File file = std::move(**opened);
  const std::string key = "\"seq\":" + std::to_string(seq);
  lines::LineReader reader(JournalReader::kMaxLineBytes, 0, platform::kFileReadPiece);
  const lines::Read read = [&](char* buf, std::size_t size) { return files.read(file, buf, size); };
  for (auto line = reader.next(read); line && *line; line = reader.next(read)) {
    const std::string_view text = (*line)->text;
    if ((*line)->too_long || text.find(key) == std::string_view::npos) continue;
    auto record = schema::JournalRecord::from_json_bytes(text);
    if (record && record->seq == seq) return std::move(record->hash);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace drain_cpp

Result<std::optional<Hole>> hole_after_stored(Uploader& uploader) {
  const std::uint64_t held = uploader.stored_through;
  const std::uint64_t durable = uploader.head->seq();
  JournalReader& reader = uploader.reader;
  if (held >= durable) return std::optional<Hole>();
  auto journal_failure = [](Error e) { return UploadError::journal(e).to_error(); };
  Hole hole;
  hole.held = held;
  if (held <= reader.base_seq()) {
    auto base = journal::read_base(reader.path().parent_path());
    if (!base) return journal_failure(std::move(base).error());
    if (held != base->seq) return std::optional<Hole>();
    hole.held_hash = std::move(base->hash);
    if (auto s = reader.seek(held + 1); !s) return journal_failure(std::move(s).error());
  }
  std::optional<Result<std::optional<JournalLine>>> after;
  if (held > reader.base_seq()) {
    if (auto s = reader.seek(held); !s) return journal_failure(std::move(s).error());
    auto line = reader.next_line();
    if (!line) return journal_failure(std::move(line).error());
    if (!*line || (*line)->seq < held) return std::optional<Hole>();
    if ((*line)->seq == held) {
      auto record = schema::JournalRecord::from_json_text((*line)->text);
      if (!record) return journal_failure(std::move(record).error());
      hole.held_hash = std::move(record->hash);
    } else {
      // The backend's head is a record a repair set aside (damaged after it was sent): the
      // backend holds it as it was sent, whose hash the set-aside line still claims.
      auto hash = drain_cpp::set_aside_hash(reader.path().parent_path(), held);
      if (!hash) return std::optional<Hole>();  // not the backend's head
      hole.held_hash = std::move(*hash);
      after.emplace(std::move(line));
    }
  }
  auto next = after ? std::move(*after) : reader.next_line();
  if (!next) return journal_failure(std::move(next).error());
  // The journal goes on right after the backend's head: no hole, unless it lacks that head.
  if (!*next || ((*next)->seq == held + 1 && !after) || (*next)->seq > durable) {
    return std::optional<Hole>();
  }
  hole.resumes_at = (*next)->seq;
  for (std::optional<JournalLine> line = std::move(*next); line && line->seq <= durable;) {
    if (journal::is_damage_record(line->text)) {
      hole.recorded = true;
      break;
    }
    auto more = reader.next_line();
    if (!more) return journal_failure(std::move(more).error());
    line = std::move(*more);
  }
  return std::optional<Hole>(std::move(hole));
}

Result<FinishResponse> finish_session(Uploader& uploader, const SessionKey& key,
                                      std::string_view reason, Duration budget,
                                      crypto::RandomSource* random, const Hole* held) {
  const wait::TimePoint deadline = uploader.clock->after(budget);
  if (!held) VQ_TRY(flush_envelopes(uploader, budget, random));
  wait::Backoff backoff = retry_backoff(uploader.config, random);
  for (;;) {
    const Checkpoint cp = held ? signed_checkpoint_at(uploader, key, held->held, held->held_hash)
                               : signed_checkpoint(uploader, key);
    FinishRequest body{cp.last_seq, cp.chain_head, cp.signature, std::string(reason)};
    auto answer = read_answer<FinishResponse>(
        uploader.client.send(post(uploader, "finish", "application/json", body.to_json())));
    if (answer) return answer;
    UploadError e = upload_error_of(answer.error());
    if (!e.transient()) return answer;
    const Duration delay = backoff.next_delay();
    if (past(uploader, deadline, delay)) return UploadError::deadline(std::move(e)).to_error();
    uploader.clock->sleep_for(delay);
  }
}

}  // namespace vq::pipeline::upload
