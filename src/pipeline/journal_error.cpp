#include "pipeline/journal_error.hpp"

#include "base/json/json.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string quoted(const std::string& text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

Error wrap(Error cause, JournalError e) {
  std::string text = e.text();
  return std::move(cause).context_with(std::move(e), std::move(text));
}

}  // namespace

std::string JournalError::text() const {
  return std::visit(
      Overload{
          [](const Io& e) { return "journal i/o: " + e.message; },
          [](const Corrupt& e) {
            return "journal line " + std::to_string(e.line) + " is not a valid record: " + e.reason;
          },
          [](const Chain& e) { return "journal chain broken: " + e.error.text(); },
          [](const Continuation& e) {
            return "journal cannot continue from seq " + std::to_string(e.seq) + ": " + e.reason;
          },
      },
      value);
}

std::string JournalError::debug() const {
  return std::visit(Overload{
                        [](const Io& e) { return "Io(" + e.message + ")"; },
                        [](const Corrupt& e) {
                          return "Corrupt { line: " + std::to_string(e.line) +
                                 ", reason: " + quoted(e.reason) + " }";
                        },
                        [](const Chain& e) { return "Chain(" + e.error.debug() + ")"; },
                        [](const Continuation& e) {
                          return "Continuation { seq: " + std::to_string(e.seq) +
                                 ", reason: " + quoted(e.reason) + " }";
                        },
                    },
                    value);
}

Error journal_io(Error io) {
  JournalError e{JournalError::Io{platform::io_error_code(io), io.to_string()}};
  return wrap(std::move(io), std::move(e));
}

Error journal_corrupt(std::uint64_t line, std::string reason) {
  JournalError e{JournalError::Corrupt{line, std::move(reason)}};
  std::string text = e.text();
  return Error::with(std::move(e), std::move(text));
}

Error journal_chain(schema::ChainError error) {
  Error cause = error.to_error();
  return wrap(std::move(cause), JournalError{JournalError::Chain{std::move(error)}});
}

Error journal_continuation(std::uint64_t seq, std::string reason) {
  JournalError e{JournalError::Continuation{seq, std::move(reason)}};
  std::string text = e.text();
  return Error::with(std::move(e), std::move(text));
}

const JournalError* journal_error_of(const Error& error) {
  return error.find<JournalError>();
}

}  // namespace vq::pipeline
