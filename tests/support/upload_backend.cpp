#include "support/upload_backend.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.hpp"
#include "support/backend_double.hpp"

namespace vq::testkit {

namespace {

const std::string kGenesis(64, '0');

HttpReply json_reply(int status, const nlohmann::json& body) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

HttpReply error_reply(int status, std::string_view code, std::string_view message) {
  return json_reply(status, {{"error", code}, {"message", message}});
}

std::optional<std::string> suffix_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  return std::string(path.substr(prefix.size()));
}

}  // namespace

Fault Fault::status_only(int status, std::string body) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Fault Fault::error(int status, std::string_view code, std::string_view message) {
  Fault f;
  f.status = status;
  f.body = nlohmann::json{{"error", code}, {"message", message}}.dump();
  return f;
}

Fault Fault::drop_after_store() {
  Fault f;
  f.store_then_drop = true;
  return f;
}

Fault Fault::slow(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  f.slow_success = true;
  return f;
}

UploadBackend::UploadBackend(std::string session, std::string credential,
                             std::array<std::uint8_t, 32> public_key)
    : session_(std::move(session)),
      credential_(std::move(credential)),
      public_key_(public_key),
      head_(kGenesis) {}

void UploadBackend::set_base_url(std::string base) {
  std::lock_guard lock(mu_);
  base_ = std::move(base);
}

void UploadBackend::set_public_key(std::array<std::uint8_t, 32> public_key) {
  std::lock_guard lock(mu_);
  public_key_ = public_key;
}

void UploadBackend::adopt_claim(const std::string& credential, const std::string& public_key_hex) {
  std::lock_guard lock(mu_);
  if (!credential.empty()) credential_ = credential;
  if (auto key = crypto::hex_decode(public_key_hex); key && key->size() == public_key_.size()) {
    std::copy(key->begin(), key->end(), public_key_.begin());
  }
}

void UploadBackend::fail(Route route, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[route].push_back(std::move(fault));
}

void UploadBackend::fail(Route route, std::vector<Fault> faults) {
  for (Fault& f : faults) fail(route, std::move(f));
}

void UploadBackend::heal(Route route) {
  std::lock_guard lock(mu_);
  faults_[route].clear();
}

void UploadBackend::set_presign(bool offered, std::string method) {
  std::lock_guard lock(mu_);
  presign_offered_ = offered;
  presign_method_ = std::move(method);
}

void UploadBackend::set_answer_within_batch(bool on) {
  std::lock_guard lock(mu_);
  answer_within_batch_ = on;
}

void UploadBackend::forget_after(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (seq >= lines_.size()) return;
  lines_.resize(seq);
  head_ = seq == 0 ? kGenesis : nlohmann::json::parse(lines_.back()).at("hash").get<std::string>();
}

void UploadBackend::set_stop(std::optional<std::string> stop) {
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
}

void UploadBackend::set_receipt(std::string receipt) {
  std::lock_guard lock(mu_);
  receipt_ = std::move(receipt);
}

std::vector<std::string> UploadBackend::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::uint64_t UploadBackend::stored_through() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<ReceivedCheckpoint> UploadBackend::checkpoints() const {
  std::lock_guard lock(mu_);
  return checkpoints_;
}

std::optional<std::string> UploadBackend::bundle() const {
  std::lock_guard lock(mu_);
  return bundle_;
}

std::vector<std::uint64_t> UploadBackend::batch_sizes() const {
  std::lock_guard lock(mu_);
  return batch_sizes_;
}

bool UploadBackend::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::size_t UploadBackend::count(Route route) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

void UploadBackend::install(BackendDouble& backend) {
  set_base_url(backend.base_url());
  auto serve = [this, &backend](RouteCall& call) {
    // A session the double's claim gave out: its token and key are the ones to check.
    if (auto s = backend.session(session_)) adopt_claim(s->credential, s->public_key);
    return handle(call.request).value_or(HttpReply{404, {}, "no such upload route"});
  };
  for (const char* route :
       {"POST /v1/sessions/{id}/envelopes", "POST /v1/sessions/{id}/heartbeat",
        "POST /v1/sessions/{id}/bundle/presign", "POST /v1/sessions/{id}/bundle",
        "POST /v1/sessions/{id}/bundle/{bundle}/complete", "POST /v1/sessions/{id}/finish",
        "PUT /store/{bundle}"}) {
    backend.add_route(route, serve);
  }
}

std::optional<HttpReply> UploadBackend::handle(const HttpExchange& in) {
  std::optional<Route> route;
  {
    std::lock_guard lock(mu_);
    const std::string prefix = "/v1/sessions/" + session_ + "/";
    if (auto rest = suffix_after(in.path, prefix); rest && in.method == "POST") {
      if (*rest == "envelopes") route = Route::Envelopes;
      if (*rest == "heartbeat") route = Route::Heartbeat;
      if (*rest == "bundle/presign") route = Route::Presign;
      if (*rest == "bundle") route = Route::Bundle;
      if (*rest == "finish") route = Route::Finish;
      if (rest->starts_with("bundle/") && rest->ends_with("/complete") &&
          *rest != "bundle/presign") {
        route = Route::Complete;
      }
    } else if (in.path.starts_with("/store/")) {
      route = Route::Presigned;
    }
    if (!route) return std::nullopt;
    ++counts_[*route];
  }
  return route_reply(*route, in);
}

HttpReply UploadBackend::route_reply(Route route, const HttpExchange& in) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    auto& queue = faults_[route];
    if (!queue.empty()) {
      fault = std::move(queue.front());
      queue.pop_front();
    }
  }
  if (fault && !fault->store_then_drop && !fault->slow_success) {
    std::this_thread::sleep_for(fault->delay);
    return HttpReply{fault->status, {}, fault->body};
  }
  if (fault && fault->slow_success) std::this_thread::sleep_for(fault->delay);

  HttpReply reply;
  if (route != Route::Presigned &&
      in.header("Authorization") != std::optional<std::string>("Bearer " + credential_)) {
    reply = error_reply(401, "unauthorized", "invalid session token");
  } else {
    switch (route) {
      case Route::Envelopes:
        reply = envelopes(in);
        break;
      case Route::Heartbeat:
        reply = heartbeat(in);
        break;
      case Route::Finish:
        reply = finish(in);
        break;
      case Route::Presign: {
        std::lock_guard lock(mu_);
        if (!presign_offered_) {
          reply = error_reply(404, "not_found", "no presigned uploads here");
          break;
        }
        const std::string id = "bnd_" + std::to_string(++bundle_counter_);
        reply = json_reply(
            200, {{"bundle_id", id},
                  {"method", presign_method_},
                  {"url", base_ + "/store/" + id + "?X-Grant=grant-0123456789abcdef0123&v=1"},
                  {"headers", {{"X-Store-Owner", session_}, {"X-Store-Class", "standard"}}},
                  {"expires_at", "2030-01-01T00:00:00Z"}});
        break;
      }
      case Route::Presigned: {
        if (in.header("Authorization")) {
          reply = HttpReply{400, {}, "no credentials on a presigned upload"};
        } else if (!in.header("Content-Length") || in.header("Transfer-Encoding")) {
          reply = HttpReply{411, {}, "Content-Length required"};
        } else {
          std::lock_guard lock(mu_);
          presigned_bytes_ = in.body;
          reply = HttpReply{200, {}, ""};
        }
        break;
      }
      case Route::Complete: {
        std::lock_guard lock(mu_);
        if (!presigned_bytes_) {
          reply = error_reply(409, "not_uploaded", "nothing was uploaded");
        } else {
          bundle_ = presigned_bytes_;
          const std::string id = in.path.substr(0, in.path.rfind('/'));
          reply = json_reply(
              200, {{"bundle_id", id.substr(id.rfind('/') + 1)}, {"bytes", bundle_->size()}});
        }
        break;
      }
      case Route::Bundle: {
        if (in.header("Content-Type") != std::optional<std::string>("application/gzip") ||
            !in.header("Content-Length")) {
          reply = error_reply(400, "bad_request", "a gzip body with its length is expected");
        } else {
          std::lock_guard lock(mu_);
          bundle_ = in.body;
          reply = json_reply(200, {{"bundle_id", "bnd_direct"}, {"bytes", in.body.size()}});
        }
        break;
      }
    }
  }
  if (fault && fault->store_then_drop) reply.drop_connection = true;
  return reply;
}

HttpReply UploadBackend::envelopes(const HttpExchange& in) {
  std::lock_guard lock(mu_);
  if (in.body.empty() || in.body.back() != '\n') {
    return error_reply(400, "bad_request", "the batch must end with a line feed");
  }
  std::vector<std::string> added;
  std::string head = head_;
  std::uint64_t held = lines_.size();
  std::uint64_t last = 0;
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start < in.body.size()) {
    const std::size_t end = in.body.find('\n', start);
    const std::string line = in.body.substr(start, end - start);
    start = end + 1;
    ++count;
    nlohmann::json record;
    try {
      record = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      return error_reply(400, "bad_request", "a line is not JSON");
    }
    const std::uint64_t seq = record.value("seq", std::uint64_t{0});
    last = seq;
    if (seq == 0) return error_reply(400, "bad_request", "a record without seq");
    if (seq <= held) {
      // Sent again: it must be the record already held.
      const std::string& kept =
          seq <= lines_.size() ? lines_[seq - 1] : added[seq - lines_.size() - 1];
      if (kept != line) return error_reply(409, "chain_conflict", "a different record is held");
      continue;
    }
    if (seq != held + 1) {
      return error_reply(
          409, "seq_gap",
          "expected seq " + std::to_string(held + 1) + ", got " + std::to_string(seq));
    }
    // The link hash is taken over the envelope's bytes as sent: the record's last member.
    const std::string marker = ",\"envelope\":";
    const std::size_t at = line.find(marker);
    if (at == std::string::npos || line.back() != '}') {
      return error_reply(422, "chain_invalid",
                         "record " + std::to_string(seq) + " has no envelope");
    }
    const std::string envelope =
        line.substr(at + marker.size(), line.size() - 1 - at - marker.size());
    const std::string prev = record.value("prev", "");
    const std::string hash = record.value("hash", "");
    if (prev != head || hash != crypto::sha256_hex(prev + "\n" + envelope)) {
      return error_reply(422, "chain_invalid",
                         "record " + std::to_string(seq) + " does not continue the chain");
    }
    added.push_back(line);
    head = hash;
    held = seq;
  }
  batch_sizes_.push_back(count);
  lines_.insert(lines_.end(), added.begin(), added.end());
  head_ = head;
  const std::uint64_t answer = answer_within_batch_ ? std::min<std::uint64_t>(held, last) : held;
  return json_reply(200, {{"stored_through", answer}});
}

bool UploadBackend::verify(std::uint64_t seq, const std::string& head,
                           const std::string& signature) const {
  auto sig = crypto::hex_decode(signature);
  if (!sig || sig->size() != 64) return false;
  crypto::Ed25519Signature s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  const std::string text =
      "vantorque-checkpoint-v1\n" + session_ + "\n" + std::to_string(seq) + "\n" + head;
  return crypto::ed25519_verify(public_key_, text, s);
}

std::optional<HttpReply> UploadBackend::take_checkpoint(const HttpExchange& in, bool finish,
                                                        ReceivedCheckpoint& cp) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(in.body);
  } catch (const std::exception&) {
    return error_reply(400, "bad_request", "the body is not JSON");
  }
  cp = ReceivedCheckpoint{body.value("last_seq", std::uint64_t{0}), body.value("chain_head", ""),
                          false, finish};
  cp.verified = verify(cp.last_seq, cp.chain_head, body.value("signature", ""));
  checkpoints_.push_back(cp);
  if (!cp.verified) return error_reply(422, "bad_signature", "the checkpoint does not verify");
  return std::nullopt;
}

HttpReply UploadBackend::heartbeat(const HttpExchange& in) {
  std::lock_guard lock(mu_);
  ReceivedCheckpoint cp;
  if (auto refused = take_checkpoint(in, false, cp)) return *refused;
  nlohmann::json answer = {{"stored_through", lines_.size()}, {"remaining_secs", 3000}};
  answer["stop"] = stop_ ? nlohmann::json(*stop_) : nlohmann::json(nullptr);
  return json_reply(200, answer);
}

HttpReply UploadBackend::finish(const HttpExchange& in) {
  std::lock_guard lock(mu_);
  ReceivedCheckpoint cp;
  if (auto refused = take_checkpoint(in, true, cp)) return *refused;
  if (cp.last_seq > lines_.size()) {
    return error_reply(409, "upload_incomplete", "records up to the checkpoint are missing");
  }
  if (cp.last_seq < lines_.size() || cp.chain_head != head_) {
    return error_reply(409, "chain_conflict", "the checkpoint is not the head held");
  }
  if (!bundle_) return error_reply(409, "upload_incomplete", "the bundle is missing");
  finished_ = true;
  return json_reply(200, {{"receipt", receipt_}});
}

}  // namespace vq::testkit
