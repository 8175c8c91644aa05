#include "schema/journal_record.hpp"

#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/sync/sync.hpp"
#include "schema/chain.hpp"

namespace vq::schema {
namespace {

constexpr json::Field<JournalRecord> kRecordFields[] = {
    json::field<&JournalRecord::seq>("seq"),
    json::field<&JournalRecord::prev>("prev"),
    json::field<&JournalRecord::hash>("hash"),
    json::field<&JournalRecord::envelope>("envelope"),
};

constexpr json::Field<SeqOnly> kSeqOnlyFields[] = {
    json::field<&SeqOnly::seq>("seq"),
};

constexpr json::Field<Base> kBaseFields[] = {
    json::field<&Base::seq>("seq"),
    json::field<&Base::hash>("hash"),
};

}  // namespace

const json::Record<JournalRecord>& JournalRecord::json_record() {
  static const json::Record<JournalRecord> record("JournalRecord", kRecordFields);
  return record;
}

const json::Record<SeqOnly>& SeqOnly::json_record() {
  static const json::Record<SeqOnly> record("SeqOnly", kSeqOnlyFields);
  return record;
}

const json::Record<Base>& Base::json_record() {
  static const json::Record<Base> record("Base", kBaseFields);
  return record;
}

JournalRecord JournalRecord::create(std::string_view prev, std::uint64_t seq, Envelope envelope) {
  JournalRecord record;
  record.seq = seq;
  record.prev = std::string(prev);
  record.envelope = std::move(envelope);
  record.envelope.seq = seq;
  record.hash = chain::link_hash(record.prev, record.envelope);
  return record;
}

JournalRecord JournalRecord::create(std::string_view prev, std::uint64_t seq, Envelope envelope,
                                    std::string& line) {
  JournalRecord record;
  record.seq = seq;
  record.prev = std::string(prev);
  record.envelope = std::move(envelope);
  record.envelope.seq = seq;
  // Reused: its capacity stays for the next record.
  static auto& buffers = *new sync::Spares<std::string>;
  auto buffer = buffers.take();
  std::string& text = *buffer;
  text.clear();
  record.envelope.write_json(text);
  record.hash = chain::link_hash(record.prev, text);
  // The members in the order of kRecordFields, as write_record writes them.
  json::Writer w(line);
  w.begin_object();
  w.key("seq");
  w.u64(record.seq);
  w.key("prev");
  w.string(record.prev);
  w.key("hash");
  w.string(record.hash);
  w.key("envelope");
  w.raw(text);
  w.end_object();
  return record;
}

bool JournalRecord::hash_ok() const {
  return envelope.seq == seq && chain::link_hash(prev, envelope) == hash;
}

void JournalRecord::write_json(std::string& out) const {
  json::Writer w(out);
  json::write_record(w, json_record(), *this);
}

std::string JournalRecord::line() const {
  std::string out;
  write_json(out);
  out += '\n';
  return out;
}

void write_json(const JournalRecord& record, std::string& out) {
  record.write_json(out);
}

Result<JournalRecord> JournalRecord::from_json_text(std::string_view text) {
  return json::read_json(text, json_record(), json::Input::Text);
}

Result<JournalRecord> JournalRecord::from_json_bytes(std::string_view bytes) {
  return json::read_json(bytes, json_record(), json::Input::Bytes);
}

Result<SeqOnly> SeqOnly::from_json_bytes(std::string_view bytes) {
  return json::read_json(bytes, json_record(), json::Input::Bytes);
}

Result<Base> Base::from_json_bytes(std::string_view bytes) {
  return json::read_json(bytes, json_record(), json::Input::Bytes);
}

}  // namespace vq::schema
