#include "pipeline/upload/uploader.hpp"

#include <algorithm>
#include <array>

#include "base/contexts.hpp"
#include "pipeline/upload/api.hpp"
#include "schema/chain.hpp"
#include "session/http.hpp"
#include "session/loopback.hpp"

namespace vq::pipeline::upload {

UploadConfig UploadConfig::make(std::string api, std::string_view session, std::string token) {
  UploadConfig config;
  config.api = std::move(api);
  config.session = std::string(session);
  config.token = std::move(token);
  return config;
}

Result<Uploader> Uploader::make(UploadConfig config, const std::filesystem::path& journal,
                                std::shared_ptr<DurableHead> head) {
  if (!session::sink_api_allowed(config.api)) {
    return UploadError::network("refusing to send the session token over unencrypted HTTP to " +
                                ctx::url_for_message(config.api))
        .to_error();
  }
  // The token goes into the Authorization header of every call: a line break in it would add
  // headers of the backend's choosing.
  if (!session::http::header_value_ok(config.token)) {
    return UploadError::protocol(
               "the session credential holds control characters, so it cannot be sent")
        .to_error();
  }
  auto client = session::resolve::http_client(config.request_timeout);
  if (!client) return UploadError::network(client.error().to_string()).to_error();
  auto reader = JournalReader::open(journal);
  if (!reader) return UploadError::journal(reader.error()).to_error();
  const std::uint64_t base = reader->base_seq();
  const std::uint64_t limit = std::max<std::uint64_t>(config.batch_records, 1);
  return Uploader{
      std::move(config), std::move(*reader), std::move(*client), std::move(head), base, limit};
}

Checkpoint signed_checkpoint(const Uploader& uploader, const SessionKey& key) {
  DurableHead::Value head = uploader.head->get();
  return signed_checkpoint_at(uploader, key, head.seq, std::move(head.hash));
}

Checkpoint signed_checkpoint_at(const Uploader& uploader, const SessionKey& key, std::uint64_t seq,
                                std::string hash) {
  Checkpoint cp;
  cp.last_seq = seq;
  cp.chain_head = seq == 0 ? std::string(schema::chain::kGenesis) : std::move(hash);
  cp.signature = key.sign_checkpoint(uploader.config.session, cp.last_seq, cp.chain_head);
  return cp;
}

Duration bundle_timeout(std::uint64_t bytes, Duration floor) {
  const Duration by_size = std::chrono::seconds(bytes >> 18);
  return std::max(by_size, floor);
}

std::uint64_t backlog(const Uploader& uploader) {
  const std::uint64_t durable = uploader.head->seq();
  return durable > uploader.stored_through ? durable - uploader.stored_through : 0;
}

}  // namespace vq::pipeline::upload
