// One line of a session's journal, {seq, prev, hash, envelope}, and the two small records read
// from journal files: a line's seq alone and the content of `journal.base`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "schema/envelope.hpp"

namespace vq::schema {

struct JournalRecord {
  std::uint64_t seq = 0;
  std::string prev;  // the predecessor's hash (or the head the journal starts from)
  std::string hash;  // link hash of prev and envelope, 64 lowercase hex digits
  Envelope envelope;

  // The record for `envelope` appended after head `prev` as number `seq`: the envelope's seq
  // is set to `seq` first, and the hash covers the envelope with that seq.
  static JournalRecord create(std::string_view prev, std::uint64_t seq, Envelope envelope);
  // The same, with the record's line (write_json) appended to `line`: the envelope's text is
  // written once, hashed, and placed in the line as it stands.
  static JournalRecord create(std::string_view prev, std::uint64_t seq, Envelope envelope,
                              std::string& line);

  // True exactly when the envelope's seq is the record's and the link hash of prev and
  // envelope equals `hash` byte for byte. The predecessor is not looked at.
  bool hash_ok() const;

  // Appends the compact JSON object (no line end): seq, prev, hash, envelope in this order.
  void write_json(std::string& out) const;
  // The journal line: the compact object and one line feed.
  std::string line() const;

  // Reads one journal line (without its line end). The byte form checks every decoded string
  // for UTF-8.
  static Result<JournalRecord> from_json_text(std::string_view text);
  static Result<JournalRecord> from_json_bytes(std::string_view bytes);

  static const json::Record<JournalRecord>& json_record();

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// The same as JournalRecord::write_json.
void write_json(const JournalRecord& record, std::string& out);

// A journal line read for its sequence number alone; everything else is scanned and dropped.
struct SeqOnly {
  std::uint64_t seq = 0;

  static Result<SeqOnly> from_json_bytes(std::string_view bytes);
  static const json::Record<SeqOnly>& json_record();
};

// The content of `journal.base`: the point a continued journal starts from.
struct Base {
  std::uint64_t seq = 0;
  std::string hash;

  static Result<Base> from_json_bytes(std::string_view bytes);
  static const json::Record<Base>& json_record();

  friend bool operator==(const Base&, const Base&) = default;
};

}  // namespace vq::schema
