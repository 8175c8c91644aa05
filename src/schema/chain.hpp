// The journal's hash chain: the link hash, the verification of a run of records, the error it
// reports, and the checkpoint text that the session key signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "schema/envelope.hpp"
#include "schema/journal_record.hpp"

namespace vq::schema {

// Why a run of records is not a valid chain. It travels inside a vq::Error as its typed cause
// (find it with `error.find<ChainError>()`); the error's message is `text()`.
struct ChainError {
  struct Gap {
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  struct BrokenLink {
    std::uint64_t seq = 0;
    friend bool operator==(const BrokenLink&, const BrokenLink&) = default;
  };
  struct BadHash {
    std::uint64_t seq = 0;
    friend bool operator==(const BadHash&, const BadHash&) = default;
  };

  std::variant<Gap, BrokenLink, BadHash> value;

  static ChainError gap(std::uint64_t expected, std::uint64_t found) {
    return ChainError{Gap{expected, found}};
  }
  static ChainError broken_link(std::uint64_t seq) { return ChainError{BrokenLink{seq}}; }
  static ChainError bad_hash(std::uint64_t seq) { return ChainError{BadHash{seq}}; }

  // "sequence gap: expected {}, found {}", "record {} does not link to its predecessor",
  // "record {} hash mismatch".
  std::string text() const;
  // Gap { expected: 3, found: 5 }, BrokenLink { seq: 1 }, BadHash { seq: 7 }.
  std::string debug() const;
  // A vq::Error with message `text()` carrying this value.
  Error to_error() const;

  friend bool operator==(const ChainError&, const ChainError&) = default;
};

namespace chain {

// The head a journal without a base starts from: 64 "0" characters.
inline constexpr std::string_view kGenesis =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Lowercase hex SHA-256 of `prev`, one line feed, and the envelope's compact JSON.
std::string link_hash(std::string_view prev, const Envelope& envelope);
// The same over an envelope's compact JSON already written out.
std::string link_hash(std::string_view prev, std::string_view envelope_json);
// Whether `hash` is the link hash of `prev` and the envelope's compact JSON, compared in place.
bool link_hash_is(std::string_view prev, std::string_view envelope_json, std::string_view hash);
// The same with a hashing context of the caller's (a thread that checks many records keeps its
// own).
bool link_hash_is(crypto::Sha256& hasher, std::string_view prev, std::string_view envelope_json,
                  std::string_view hash);

// Checks that `records` continue the chain from head `prev` with numbers from `first_seq`,
// and returns the new head (`prev` itself for no records). The first bad record decides: a
// numbering fault before a link fault before a content fault.
Result<std::string> verify_records(std::string_view prev, std::uint64_t first_seq,
                                   std::span<const JournalRecord> records);

// "vantorque-checkpoint-v1\n{session}\n{seq}\n{head}", no line end after the head.
std::string checkpoint_text(std::string_view session, std::uint64_t seq, std::string_view head);

}  // namespace chain
}  // namespace vq::schema
