#include "recorder/upload/uploader_task.hpp"

#include "base/sync/wait.hpp"
#include "pipeline/upload/drain.hpp"
#include "recorder/log.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

namespace upload = pipeline::upload;

std::optional<std::string> UploadStatus::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}
std::optional<std::string> UploadStatus::fatal() const {
  std::lock_guard lock(fatal_mu_);
  return fatal_;
}
std::optional<time::Instant> UploadStatus::last_heartbeat() const {
  std::lock_guard lock(heartbeat_mu_);
  return last_heartbeat_;
}
void UploadStatus::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mu_);
  last_error_ = std::move(text);
}
void UploadStatus::set_fatal(std::string text) {
  std::lock_guard lock(fatal_mu_);
  fatal_ = std::move(text);
}
void UploadStatus::set_last_heartbeat(time::Instant at) {
  std::lock_guard lock(heartbeat_mu_);
  last_heartbeat_ = at;
}

upload::Uploader uploader_loop(UploaderTask task) {
  upload::Uploader& uploader = task.uploader;
  const wait::SteadyClock& clock = *uploader.clock;
  wait::Backoff backoff = upload::retry_backoff(uploader.config, task.random);
  const auto interval = std::chrono::seconds(task.heartbeat_secs);
  wait::TimePoint heartbeat_due = clock.now();
  // The pause between cycles ends early when the stop flag changes.
  auto wake = std::make_shared<sync::Signal>();
  task.stop->attach(wake);
  // Where the last gap resync left the position: a second gap at the same place means the
  // resync taught nothing, and repeating it at once would only hammer the backend.
  constexpr std::uint64_t kNoGap = ~std::uint64_t{0};
  std::uint64_t gap_at = kNoGap;
  auto log = [&](const std::string& line) {
    if (task.log) {
      task.log(line);
    } else {
      log_line(line);
    }
  };

  for (;;) {
    const std::uint64_t seen = wake->epoch();
    if (task.stop->get()) break;
    std::chrono::nanoseconds wait = task.cycle;

    if (!task.status->fatal()) {
      std::optional<upload::UploadError> error;
      if (clock.now() >= heartbeat_due) {
        std::vector<ObserverBeat> beats;
        {
          std::lock_guard lock(task.observers->mu);
          beats = task.observers->beats;
        }
        auto beat = upload::send_heartbeat(uploader, *task.key, std::move(beats));
        if (beat) {
          heartbeat_due = clock.now() + interval;
          task.status->set_last_heartbeat(time::now_utc());
          if (beat->stop) task.stop_requests.send(*beat->stop);
        } else {
          error = upload::upload_error_of(beat.error());
        }
      }
      if (!error) {
        auto sent = upload::send_batch(uploader);
        if (sent) {
          backoff.reset();
          gap_at = kNoGap;
          task.status->set_last_error(std::nullopt);
          if (*sent >= 1 && upload::backlog(uploader) >= 1) wait = std::chrono::nanoseconds(0);
        } else {
          error = upload::upload_error_of(sent.error());
        }
      }
      task.status->set_stored_through(uploader.stored_through);

      if (error) {
        const std::string text = error->user_text();
        task.status->set_last_error(text);
        if (error->transient()) {
          wait = backoff.next_delay();
        } else if (error->api_code() == "seq_gap") {
          heartbeat_due = clock.now();
          const bool moved = gap_at != uploader.stored_through;
          wait = moved ? std::chrono::nanoseconds(0) : backoff.next_delay();
          gap_at = uploader.stored_through;
        } else {
          log("upload stopped: " + text);
          task.status->set_fatal(text);
        }
      }
    }

    if (wait > std::chrono::nanoseconds(0)) clock.wait_until(clock.after(wait), wake.get(), seen);
  }
  return std::move(task.uploader);
}

UploaderHandle::UploaderHandle(std::shared_ptr<sync::WatchFlag> stop,
                               std::shared_ptr<UploadStatus> status,
                               std::future<upload::Uploader> result, std::thread thread,
                               std::shared_ptr<sync::WatchFlag> ended,
                               std::shared_ptr<sync::Signal> ended_wake,
                               const wait::SteadyClock& clock)
    : stop_(std::move(stop)),
      status_(std::move(status)),
      result_(std::move(result)),
      thread_(std::move(thread)),
      ended_(std::move(ended)),
      ended_wake_(std::move(ended_wake)),
      clock_(&clock) {}

UploaderHandle& UploaderHandle::operator=(UploaderHandle&& other) noexcept {
  if (this != &other) {
    release();
    stop_ = std::move(other.stop_);
    status_ = std::move(other.status_);
    result_ = std::move(other.result_);
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
    ended_wake_ = std::move(other.ended_wake_);
    clock_ = other.clock_;
  }
  return *this;
}

UploaderHandle::~UploaderHandle() {
  release();
}

void UploaderHandle::release() {
  if (!thread_.joinable()) return;
  stop_->set(true);
  // The task notices the flag between requests; one that hangs in a request (up to its
  // time-out) is not waited for, as everything it touches is its own or shared.
  if (result_.valid() && wait::await(*clock_, clock_->after(std::chrono::seconds(3)), *ended_wake_,
                                     [&] { return ended_->get(); })) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

Result<upload::Uploader> UploaderHandle::stop_and_take() {
  if (!result_.valid()) return Error("uploader task: the task was already taken over");
  stop_->set(true);
  try {
    upload::Uploader uploader = result_.get();
    if (thread_.joinable()) thread_.join();
    return uploader;
  } catch (const std::exception& e) {
    if (thread_.joinable()) thread_.join();
    return Error(std::string("uploader task: ") + e.what());
  }
}

UploaderHandle spawn_uploader(UploaderTask task) {
  auto stop = task.stop;
  auto status = task.status;
  const wait::SteadyClock& clock = *task.uploader.clock;
  auto ended = std::make_shared<sync::WatchFlag>(false);
  auto ended_wake = std::make_shared<sync::Signal>();
  ended->attach(ended_wake);
  std::packaged_task<upload::Uploader(UploaderTask)> body(uploader_loop);
  std::future<upload::Uploader> result = body.get_future();
  std::thread thread(
      [ended](std::packaged_task<upload::Uploader(UploaderTask)> run, UploaderTask t) {
        run(std::move(t));
        ended->set(true);
      },
      std::move(body), std::move(task));
  return UploaderHandle(std::move(stop), std::move(status), std::move(result), std::move(thread),
                        std::move(ended), std::move(ended_wake), clock);
}

Result<void> start_uploader(UploadPart& state) {
  const session::SessionRecord& record = state.record;
  if (!record.api || !record.credential || record.offline) return ok();
  VQ_ASSIGN(pipeline::SessionKey key, pipeline::SessionKey::load_or_create(state.session_dir));
  auto shared_key = std::make_shared<const pipeline::SessionKey>(std::move(key));
  upload::UploadConfig config =
      upload::UploadConfig::make(*record.api, state.session, *record.credential);
  auto made = upload::Uploader::make(std::move(config), state.pipeline.journal().path(),
                                     state.pipeline.journal().durable());
  if (!made) return Error(upload::upload_error_of(made.error()).display());
  made->clock = &state.steady();

  auto [tx, rx] = sync::make_channel<std::string>(state.wake);
  UploaderTask task{.uploader = std::move(*made),
                    .key = shared_key,
                    .status = std::make_shared<UploadStatus>(),
                    .observers = state.shared_health,
                    .stop = std::make_shared<sync::WatchFlag>(false),
                    .stop_requests = std::move(tx),
                    .heartbeat_secs = heartbeat_interval_secs(),
                    .cycle = std::chrono::seconds(1),
                    .random = nullptr,
                    .log = nullptr};
  state.uploader.reset();
  state.uploader.emplace(spawn_uploader(std::move(task)));
  state.key = std::move(shared_key);
  state.stop_requests = std::move(rx);
  return ok();
}

}  // namespace vq::recorder
