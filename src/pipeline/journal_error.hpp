// The error of the journal, its reader and the pipeline. It travels inside a vq::Error: the
// outermost layer carries the JournalError (find it with `journal_error_of`) and shows its text;
// an I/O failure or a broken chain keeps its own error beneath as the cause, so a report shows
// it once more as a "caused by" line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "schema/chain.hpp"

namespace vq::pipeline {

struct JournalError {
  struct Io {
    int code = 0;         // the OS error number, 0 when there is none
    std::string message;  // the I/O error's text
  };
  struct Corrupt {
    std::uint64_t line = 0;
    std::string reason;
  };
  struct Chain {
    schema::ChainError error;
  };
  struct Continuation {
    std::uint64_t seq = 0;
    std::string reason;
  };

  std::variant<Io, Corrupt, Chain, Continuation> value;

  // "journal i/o: {}", "journal line {} is not a valid record: {}", "journal chain broken: {}",
  // "journal cannot continue from seq {}: {}".
  std::string text() const;
  // The diagnostic form: Io(...), Corrupt { line: .., reason: ".." }, Chain(Gap { .. }),
  // Continuation { seq: .., reason: ".." }.
  std::string debug() const;
};

// `Io` over an OS error from the file operations, which stays beneath as the cause.
Error journal_io(Error io);
Error journal_corrupt(std::uint64_t line, std::string reason);
Error journal_chain(schema::ChainError error);
Error journal_continuation(std::uint64_t seq, std::string reason);

// The JournalError an error carries, or null.
const JournalError* journal_error_of(const Error& error);

}  // namespace vq::pipeline
