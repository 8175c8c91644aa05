// The session pipe: how the program's processes hand one-line messages (envelopes, control
// requests) to the session's running recorder, and how the recorder tells a sender that it has
// a line. Here it is a Unix domain socket; on Windows the same bytes travel over a named pipe in
// byte mode. The transport never looks inside a line.
//
// The protocol is bytes on one bidirectional stream per connection; it needs nothing beyond
// reading and writing that stream and closing it (no half-close, no passing of descriptors or
// credentials):
//
//   sender -> recorder  lines: UTF-8 text ended by LF (a CR just before the LF is dropped; an
//                       empty line is skipped). A sender may write any number of lines on one
//                       connection. A last line without LF counts when the sender closes the
//                       connection after it. There is no length prefix; a line longer than
//                       kMaxLine ends the connection.
//   recorder -> sender  one answer for every line it read, in the order of the lines, each two
//                       bytes: "+" LF when the recorder has the line where a restart reads it
//                       (or has decided it must not be recorded: the sender is done with it),
//                       "-" LF when it cannot keep the line now (the sender keeps it itself,
//                       in the session's spool file).
//
// A sender that delivers an envelope writes its line and reads until it has the answer or its
// deadline passes; anything but "+" by the deadline (a "-", the end of the stream, an error, the
// time) means "not delivered", and the sender appends the same line to the spool file. A line
// whose answer came too late may so reach the recorder twice: every envelope line carries a
// delivery id that its sender made (the member `schema::kDeliveryIdKey`, "vq_delivery", of its
// `meta`: 16 lowercase hexadecimal characters from the operating system's random source), the
// same in the line it delivers and the line it spools, and the recorder journals one id once,
// across restarts. A sender that holds one connection for many lines (the MCP server) writes
// the next line only after the answer to the last; after a failure it opens a new connection.
// A sender closes its connection when it has every answer it waits for, or gives up; the
// recorder drops answers to a connection that is gone, and closes a connection once it has read
// its end and written every answer it owes. Control requests are sent the same way but their
// senders need not wait for the answer (the outcome comes in a reply file).
//
// The recorder's side: a server reads every connection line by line into one bounded queue,
// within one budget for the bytes of lines across all connections (a sender whose line finds
// no room is not read until there is: it waits, and past its deadline spools); the consumer
// takes each line and answers it once it has settled it (or the server answers "+" as soon as
// the line is queued, for consumers that keep nothing). Where the system lets any
// thread write to the stream (POSIX), the consumer writes its answer to the connection itself,
// so a sender waits for one thread of the recorder, not two.
#pragma once

#include <cstddef>

namespace vq::ipc {

// The longest line a sender may send (40 MiB: a hook's 32 MiB of input and its envelope). The
// server holds at most this much of one connection's unfinished line; a longer one ends the
// connection, so the client refuses it up front (EMSGSIZE) and the caller spools it instead.
inline constexpr std::size_t kMaxLine = 40u << 20;

// The longest line (with its line feed) that a sender awaiting its answer writes in one piece.
inline constexpr std::size_t kOneWrite = 16u << 10;

// The two answers, each followed by a line feed.
inline constexpr char kTaken = '+';
inline constexpr char kRefused = '-';

}  // namespace vq::ipc
