#include "schema/chain.hpp"

#include "base/crypto.hpp"
#include "base/sync/sync.hpp"

namespace vq::schema {

std::string ChainError::text() const {
  struct Visit {
    std::string operator()(const Gap& g) const {
      return "sequence gap: expected " + std::to_string(g.expected) + ", found " +
             std::to_string(g.found);
    }
    std::string operator()(const BrokenLink& b) const {
      return "record " + std::to_string(b.seq) + " does not link to its predecessor";
    }
    std::string operator()(const BadHash& b) const {
      return "record " + std::to_string(b.seq) + " hash mismatch";
    }
  };
  return std::visit(Visit{}, value);
}

std::string ChainError::debug() const {
  struct Visit {
    std::string operator()(const Gap& g) const {
      return "Gap { expected: " + std::to_string(g.expected) +
             ", found: " + std::to_string(g.found) + " }";
    }
    std::string operator()(const BrokenLink& b) const {
      return "BrokenLink { seq: " + std::to_string(b.seq) + " }";
    }
    std::string operator()(const BadHash& b) const {
      return "BadHash { seq: " + std::to_string(b.seq) + " }";
    }
  };
  return std::visit(Visit{}, value);
}

Error ChainError::to_error() const {
  return Error::with(*this, text());
}

namespace chain {

std::string link_hash(std::string_view prev, const Envelope& envelope) {
  std::string buf;
  buf.reserve(256);
  envelope.write_json(buf);
  return link_hash(prev, std::string_view(buf));
}

namespace {

crypto::Digest256 link_digest(crypto::Sha256& hash, std::string_view prev,
                              std::string_view envelope_json) {
  hash.update(prev);
  hash.update(std::string_view("\n"));
  hash.update(envelope_json);
  return hash.finish();
}

// Hashing contexts reused from call to call: a journal check hashes every record of the file.
sync::Spares<crypto::Sha256>::Lease a_hasher() {
  static auto& spares = *new sync::Spares<crypto::Sha256>;
  return spares.take();
}

}  // namespace

std::string link_hash(std::string_view prev, std::string_view envelope_json) {
  return crypto::hex_encode(link_digest(*a_hasher(), prev, envelope_json));
}

bool link_hash_is(std::string_view prev, std::string_view envelope_json, std::string_view hash) {
  return link_hash_is(*a_hasher(), prev, envelope_json, hash);
}

bool link_hash_is(crypto::Sha256& hasher, std::string_view prev, std::string_view envelope_json,
                  std::string_view hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  const crypto::Digest256 digest = link_digest(hasher, prev, envelope_json);
  if (hash.size() != 2 * digest.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (hash[2 * i] != kHex[digest[i] >> 4] || hash[2 * i + 1] != kHex[digest[i] & 0xF]) {
      return false;
    }
  }
  return true;
}

Result<std::string> verify_records(std::string_view prev, std::uint64_t first_seq,
                                   std::span<const JournalRecord> records) {
  std::string head(prev);
  std::uint64_t expected = first_seq;
  for (const JournalRecord& record : records) {
    if (record.seq != expected) return ChainError::gap(expected, record.seq).to_error();
    if (record.prev != head) return ChainError::broken_link(expected).to_error();
    if (record.envelope.seq != expected) return ChainError::bad_hash(expected).to_error();
    if (link_hash(record.prev, record.envelope) != record.hash) {
      return ChainError::bad_hash(expected).to_error();
    }
    head = record.hash;
    ++expected;
  }
  return head;
}

std::string checkpoint_text(std::string_view session, std::uint64_t seq, std::string_view head) {
  std::string out = "vantorque-checkpoint-v1\n";
  out += session;
  out += '\n';
  out += std::to_string(seq);
  out += '\n';
  out += head;
  return out;
}

}  // namespace chain
}  // namespace vq::schema
