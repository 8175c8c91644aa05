#include "ipc/line_queue.hpp"

#include <utility>

#include "ipc/line_queue_state.hpp"
#include "ipc/protocol.hpp"

namespace vq::ipc {

namespace line_queue_cpp {
namespace {

// A line handed to a consumer that does not answer: it is taken as it is handed over.
std::optional<std::string> answered(LineQueue& queue, std::optional<Line> line) {
  if (!line) return std::nullopt;
  if (line->reply) queue.answer(*line, true);
  return std::move(line->text);
}

}  // namespace
}  // namespace line_queue_cpp

LineCharge::LineCharge(std::shared_ptr<LineBudget> budget, std::size_t bytes)
    : budget_(std::move(budget)), bytes_(budget_ ? bytes : 0) {
  if (budget_) budget_->out.fetch_add(bytes_);
}

LineCharge::LineCharge(LineCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

LineCharge& LineCharge::operator=(LineCharge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

LineCharge::~LineCharge() {
  release();
}

void LineCharge::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  budget_.reset();
  bytes_ = 0;
}

std::optional<Line> LineQueue::try_take() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  return state_->pop_locked(lock);
}

std::optional<Line> LineQueue::take() {
  if (!state_) return std::nullopt;
  return state_->wait_pop(sync::Duration::max());
}

void LineQueue::answer(const Line& line, bool taken) {
  if (!state_ || !line.reply) return;
  if (line.reply->answer(taken ? kTaken : kRefused)) state_->poke_producer();
}

std::optional<std::string> LineQueue::try_recv() {
  return line_queue_cpp::answered(*this, try_take());
}

std::optional<std::string> LineQueue::recv_for(sync::Duration timeout) {
  if (!state_) return std::nullopt;
  return line_queue_cpp::answered(*this, state_->wait_pop(timeout));
}

std::optional<std::string> LineQueue::recv() {
  return recv_for(sync::Duration::max());
}

bool LineQueue::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->ended && state_->lines.empty();
}

void LineQueue::attach(std::shared_ptr<sync::Signal> signal) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->signal = std::move(signal);
}

void LineQueue::close() {
  if (!state_) return;
  std::deque<Line> dropped;  // freed outside the lock
  {
    std::lock_guard lock(state_->mu);
    state_->consumer_gone = true;
    dropped.swap(state_->lines);
  }
  state_->poke_producer();
}

}  // namespace vq::ipc
