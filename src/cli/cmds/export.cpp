#include "cli/cmds/export.hpp"

#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "base/contexts.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "org/api.hpp"
#include "org/error.hpp"
#include "org/token_sources.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "session/api.hpp"
#include "session/config.hpp"
#include "session/http.hpp"

namespace vq::cli::cmds {
namespace {

namespace fs = std::filesystem;
namespace http = session::http;

// The exit status of a command stopped by Ctrl-C, as the shell reports one ended by SIGINT.
constexpr int kInterruptedExit = 130;

std::optional<std::uint64_t> seq_of(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("seq");
  if (it == element.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// One page of events may carry their whole content; it is held until its lines are written.
constexpr std::uint64_t kMaxPageBytes = std::uint64_t{256} << 20;

// The size of the pieces an event's line is written in, and of what an output holds back.
constexpr std::size_t kPieceBytes = std::size_t{1} << 16;

// The compact line of one event handed on as it is written.
Result<void> write_event(const json::Value& event, const EventLineSink& write) {
  Result<void> written = ok();
  const bool whole = json::write_compact_pieces(event, kPieceBytes, [&](std::string_view piece) {
    written = write(piece, false);
    return written.ok();
  });
  if (!whole) return written;
  return write({}, true);
}

// The answer body of one page, or why there is none.
Result<std::string> fetch_page(http::Client& client, const std::string& url,
                               std::string_view token) {
  auto bearer = org::bearer_header(url, token);
  if (!bearer.ok()) return std::move(bearer).error().context(ctx::get(url));
  http::Request request(url);
  request.headers.push_back(std::move(bearer).value());
  request.max_body = kMaxPageBytes;
  bool began = false;
  auto sent = client.send_reading(request, began);
  if (!sent.ok()) {
    // Once the answer began, the failure is one of reading it.
    if (began) return std::move(sent).error();
    return std::move(sent).error().context(ctx::get(url));
  }
  if (!sent->success()) {
    http::ApiFailure failure = http::ApiFailure::from_body(sent->status, sent->body);
    // Backend messages may echo what they were sent; the token is cut out of them.
    failure.message = org::redact_secret(std::move(failure.message), token);
    if (failure.code) failure.code = org::redact_secret(std::move(*failure.code), token);
    return failure.to_error();
  }
  return std::move(sent->body);
}

// The events of one page handed to `take` one at a time, so that a page is held once, as its
// text, and never beside its parsed form. The whole text is checked first: a page that is not
// a JSON array hands on nothing. The number of events.
Result<std::uint64_t> each_event(std::string_view body,
                                 const std::function<Result<void>(const json::Value&)>& take) {
  if (!json::scan(body).ok() || json::Reader(body).peek() != '[') {
    // The fault named as a parse of the whole text names it; this path holds what it must.
    auto page = json::parse(body);
    if (!page.ok()) return std::move(page).error().context(std::string(ctx::kEventsResponse));
    return Error("expected a JSON array of events, got " + json::describe(*page))
        .context(std::string(ctx::kEventsResponse));
  }
  json::Reader reader(body);
  std::uint64_t count = 0;
  Result<void> taken = ok();
  const bool read = reader.begin_array("a JSON array of events") && reader.read_elements([&] {
    json::Value element;
    if (!reader.read_value(element)) return false;
    taken = take(element);
    ++count;
    return taken.ok();
  });
  if (!taken.ok()) return std::move(taken).error();
  if (!read) return reader.take_error().to_error().context(std::string(ctx::kEventsResponse));
  return count;
}

// The output of --out on a missing or regular file: a temporary sibling that becomes FILE only
// when the export is whole, born with the mode FILE has (0666 less the umask for a new one).
class PendingFile {
 public:
  static Result<PendingFile> create(const fs::path& target, std::optional<unsigned> mode) {
    // The folder's flush only makes the new name durable sooner: the file is whole either way.
    constexpr platform::AtomicWrite kHow{.mode = 0666,
                                         .create_parents = false,
                                         .temp_suffix = "part",
                                         .label_steps = false,
                                         .require_directory_sync = false};
    auto file = platform::AtomicFile::create(target, kHow);
    if (!file.ok()) return std::move(file).error().context(ctx::create(path_lossy(target)));
    PendingFile pending(std::move(file).value());
    if (mode) {
      // The creation went through the umask; a replaced file keeps its mode exactly.
      std::error_code ec;
      fs::permissions(pending.file_.temp(), static_cast<fs::perms>(*mode), ec);
      if (ec) return Error(ec.message()).context(ctx::create(path_lossy(target)));
    }
    return pending;
  }
  const fs::path& temp() const { return file_.temp(); }

  Result<void> write(std::string_view piece, bool line_ends) {
    buffer_.append(piece);
    if (line_ends) buffer_.push_back('\n');
    if (buffer_.size() >= kPieceBytes) return flush();
    return ok();
  }

  // Flushes, closes and renames onto the target.
  Result<void> commit() {
    VQ_TRY(flush());
    if (auto finished = file_.finish(); !finished.ok())
      return std::move(finished).error().context(ctx::write(path_lossy(file_.target())));
    if (auto renamed = file_.commit(); !renamed.ok())
      return std::move(renamed).error().context("rename to " + path_lossy(file_.target()));
    return ok();
  }

 private:
  explicit PendingFile(platform::AtomicFile file) : file_(std::move(file)) {}

  Result<void> flush() {
    auto written = file_.write(buffer_);
    buffer_.clear();
    if (!written.ok()) {
      return std::move(written).error().context(ctx::write(path_lossy(file_.target())));
    }
    return ok();
  }

  platform::AtomicFile file_;  // gone with its temporary unless committed
  std::string buffer_;
};

// The output of --out on a FIFO or a character device: written as it is, line by line (a line
// longer than a piece in pieces).
class StreamFile {
 public:
  StreamFile(fs::path path, platform::File file) : path_(std::move(path)), file_(std::move(file)) {}

  Result<void> write(std::string_view piece, bool line_ends) {
    text_.append(piece);
    if (line_ends) text_.push_back('\n');
    if (!line_ends && text_.size() < kPieceBytes) return ok();
    auto written = platform::write_all(platform::real_file_ops(), file_, text_);
    text_.clear();
    if (!written.ok()) return std::move(written).error().context(ctx::write(path_lossy(path_)));
    return ok();
  }

 private:
  fs::path path_;
  platform::File file_;
  std::string text_;  // of the line under way
};

// Where --out sends the lines; none for standard output. A folder, a socket and the like are
// refused here, before any page is asked for.
Result<std::variant<std::monostate, PendingFile, StreamFile>> open_output(const fs::path& out) {
  auto target = platform::inspect_output_path(out);
  if (!target.ok()) return std::move(target).error().context(ctx::create(path_lossy(out)));
  using Kind = platform::OutputPath::Kind;
  switch (target->kind) {
    case Kind::Missing:
    case Kind::Regular: {
      std::optional<unsigned> mode;
      if (target->kind == Kind::Regular) mode = target->mode;
      VQ_ASSIGN(PendingFile pending, PendingFile::create(target->file, mode));
      return std::variant<std::monostate, PendingFile, StreamFile>(std::move(pending));
    }
    case Kind::Stream: {
      auto opened = platform::open_stream_for_writing(out);
      if (!opened.ok()) return std::move(opened).error().context(ctx::create(path_lossy(out)));
      return std::variant<std::monostate, PendingFile, StreamFile>(
          StreamFile(out, std::move(opened).value()));
    }
    case Kind::StandardOutput:
      return std::variant<std::monostate, PendingFile, StreamFile>();
    case Kind::Directory:
      return Error(path_lossy(out) + " is a folder; name a file for the events")
          .context(ctx::create(path_lossy(out)));
    case Kind::Refused:
      break;
  }
  return Error(path_lossy(out) + " is " + target->what + "; name a file for the events")
      .context(ctx::create(path_lossy(out)));
}

}  // namespace

std::string export_base_path(std::string_view api, std::string_view token) {
  return std::string(api) + (org::is_org_api_key(token) ? "/public/v1" : "/v1");
}

Result<std::uint64_t> fetch_events(std::string_view base_path, std::string_view session,
                                   std::string_view token, const EventLineSink& write) {
  VQ_ASSIGN(http::Client client, session::resolve::http_client(kExportTimeout));
  const std::string prefix = std::string(base_path) + "/sessions/" +
                             session::resolve::percent_encode_segment(session) + "/events";
  std::uint64_t highest = 0, count = 0;
  for (;;) {
    const std::string url = prefix + "?after_seq=" + std::to_string(highest) +
                            "&limit=" + std::to_string(kExportPageSize) + "&text=full";
    VQ_ASSIGN(std::string body, fetch_page(client, url, token));
    const std::uint64_t asked_after = highest;
    VQ_ASSIGN(const std::uint64_t on_page,
              each_event(body, [&](const json::Value& element) -> Result<void> {
                VQ_TRY(write_event(element, write));
                if (auto seq = seq_of(element); seq && *seq > highest) highest = *seq;
                return ok();
              }));
    count += on_page;
    if (on_page < kExportPageSize) return count;
    if (highest == asked_after) {
      return Error("the backend sent a full page of events with no seq above " +
                   std::to_string(asked_after) +
                   "; asking again would bring the same page, so the export stops");
    }
  }
}

Result<int> cmd_export(const session::DataHome& home, const ExportOptions& options) {
  if (!options.id) {
    return Exit::make(exit_code::kUsage, "usage: vantorque export SESSION --format ndjson");
  }
  const std::string& id = *options.id;
  const std::string format = nonempty(options.format).value_or("ndjson");
  if (format == "parquet") {
    return Exit::make(exit_code::kUsage,
                      "parquet export is not available yet; use --format ndjson");
  }
  if (format != "ndjson") return Exit::make(exit_code::kUsage, "unknown format " + format);
  // The id goes into the URL's path: only the session-id form is sent.
  if (auto checked = session::paths::check_session_id(id); !checked.ok()) {
    return Exit::make(exit_code::kUsage, checked.error().message());
  }
  VQ_ASSIGN(session::UserConfig config,
            session::UserConfig::load(session::paths::config_file(home)));
  const std::optional<std::string> explicit_api = nonempty(options.api);
  const std::string api = session::config::api_base(
      config, explicit_api ? std::optional<std::string_view>(*explicit_api) : std::nullopt);
  const std::optional<std::string> token =
      org::token_for_export(config, api, nonempty(options.token));
  if (!token) {
    return Exit::make(exit_code::kUsage, "not logged in to " + ctx::url_for_message(api) +
                                             "; run `vantorque login` (or pass --token)");
  }
  const std::string base_path = export_base_path(api, *token);

  const std::optional<std::string> out = nonempty(options.out);
  auto opened = out ? open_output(path_from_text(*out))
                    : Result<std::variant<std::monostate, PendingFile, StreamFile>>(
                          std::variant<std::monostate, PendingFile, StreamFile>());
  if (!opened.ok()) return std::move(opened).error();
  std::variant<std::monostate, PendingFile, StreamFile> output = std::move(opened).value();
  // Ctrl-C or a stop during the export leaves no temporary file behind.
  std::optional<platform::StopSignals> stop_watch;
  if (auto* pending = std::get_if<PendingFile>(&output)) {
    auto watched = platform::StopSignals::watch([temp = pending->temp()] {
      std::error_code ec;
      fs::remove(temp, ec);
      std::_Exit(kInterruptedExit);
    });
    if (watched.ok()) stop_watch.emplace(std::move(watched).value());
  }
  platform::Terminal& terminal = platform::real_terminal();
  TerminalControlEscaper escaper;
  std::string shown;  // of the line under way on standard output
  const EventLineSink write = [&](std::string_view piece, bool line_ends) -> Result<void> {
    if (auto* pending = std::get_if<PendingFile>(&output)) return pending->write(piece, line_ends);
    if (auto* stream = std::get_if<StreamFile>(&output)) return stream->write(piece, line_ends);
    // Raw DEL and C1 characters become \u escapes: the same JSON, and nothing a terminal acts on.
    shown += escaper.next(piece, line_ends);
    if (line_ends) shown.push_back('\n');
    if (!line_ends && shown.size() < kPieceBytes) return ok();
    auto written = terminal.write(platform::Stream::Out, shown);
    shown.clear();
    return written;
  };
  VQ_ASSIGN(std::uint64_t count, fetch_events(base_path, id, *token, write));
  if (auto* pending = std::get_if<PendingFile>(&output)) VQ_TRY(pending->commit());
  stop_watch.reset();
  (void)terminal.write(platform::Stream::Err, "exported " + std::to_string(count) + " events\n");
  return exit_code::kOk;
}

}  // namespace vq::cli::cmds
