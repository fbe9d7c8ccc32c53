// Cancellation contexts: the shared state, parent links and the deadline timer.
#include "base/context.h"

#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

namespace harbinet::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

bool is_canceled(const Error& err) { return is(err, ErrCanceled) || is(err, ErrDeadlineExceeded); }

SteadyTime time_after(Duration d) {
  static_assert(std::is_same_v<SteadyTime::duration, Duration>);
  const SteadyTime now = SteadyClock::now();
  Duration::rep sum = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), d.count(), &sum)) {
    return d > Duration::zero() ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Duration(sum));
}

namespace detail {

struct ContextState {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<ContextState> parent;  // keeps the parent's state alive

  mutable std::mutex mu;
  std::optional<Error> err;
  std::condition_variable_any sleeper;
  uint64_t timerId = 0;

  // Declared last so that it is destroyed first: the parent can no longer call into a
  // state that is being torn down.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  ~ContextState();

  // The first reason stays. Every caller requests the stop itself (a no-op when it was
  // already requested), so that when cancel() returns the context is done even if another
  // thread recorded its reason first and has not reached the request yet.
  void cancel(const Error& reason) {
    {
      std::lock_guard lock(mu);
      if (!err) err = reason;
    }
    source.request_stop();
  }
};

// One thread that fires context deadlines in time order. Started on first use.
class DeadlineTimer {
 public:
  // Never destroyed: a context may be released after static destruction has begun (held by
  // another static, or by a task still running when main returns), and its state then
  // still unregisters here. The thread simply ends with the process.
  static DeadlineTimer& instance() {
    union Immortal {
      DeadlineTimer timer;
      Immortal() : timer() {}
      ~Immortal() {}
    };
    static Immortal holder;
    return holder.timer;
  }

  uint64_t add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = ++nextId_;
    entries_.emplace(Key{when, id}, std::move(state));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_all();
    return id;
  }

  void remove(SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        wake_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      if (SteadyClock::now() < first->first.first) {
        SteadyTime when = first->first.first;
        wake_.wait_until(lock, stop, when,
                         [&] { return entries_.empty() || entries_.begin()->first.first < when; });
        continue;
      }
      std::shared_ptr<ContextState> state = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) state->cancel(ErrDeadlineExceeded);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  uint64_t nextId_ = 0;
  std::jthread thread_;  // last: joined before the entries go
};

ContextState::~ContextState() {
  if (timerId != 0 && deadline) DeadlineTimer::instance().remove(*deadline, timerId);
}

}  // namespace detail

using detail::ContextState;

Context Context::background() { return Context(nullptr); }

bool Context::done() const { return state_ && state_->source.stop_requested(); }

std::optional<Error> Context::err() const {
  // cancel() records the reason before it requests the stop; asking the stop first keeps
  // err() from reporting an end that done() does not show yet.
  if (!state_ || !state_->source.stop_requested()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

std::optional<SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - SteadyClock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

std::stop_token Context::stop_token() const {
  if (!state_) return {};
  return state_->source.get_token();
}

bool Context::sleep(Duration d) const {
  if (d <= Duration::zero()) return !done();
  if (!state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  const SteadyTime until = time_after(d);
  std::unique_lock lock(state_->mu);
  bool stopped = state_->sleeper.wait_until(lock, stop_token(), until, [] { return false; });
  (void)stopped;
  return !state_->source.stop_requested();
}

CancelHook Context::on_cancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(stop_token(), std::move(fn));
}

void CancelFunc::operator()() const {
  // A callback run by the cancel may destroy this CancelFunc and every other handle on the
  // state; the copy keeps the state alive until its callbacks have all run.
  if (std::shared_ptr<ContextState> keep = state) keep->cancel(ErrCanceled);
}

// Builds child contexts; a friend of Context so that it can reach the parent's state.
class ContextFactory {
 public:
  static ContextWithCancel child(const Context& parent, std::optional<SteadyTime> deadline) {
    auto state = std::make_shared<ContextState>();
    const auto& parentState = parent.state_;
    if (parentState) {
      state->parent = parentState;
      state->deadline = parentState->deadline;
    }
    bool expired = false;
    if (deadline && (!state->deadline || *deadline < *state->deadline)) {
      state->deadline = deadline;
      if (*deadline <= SteadyClock::now()) {
        expired = true;
      } else {
        state->timerId = detail::DeadlineTimer::instance().add(*deadline, state);
      }
    }
    if (parentState) {
      // Weak, or the child would own itself. Locked for the whole cancel: a callback of the
      // child may drop the last handle on it while its other callbacks are still to run.
      std::weak_ptr<ContextState> weakSelf = state;
      ContextState* up = parentState.get();  // the child's `parent` keeps it alive
      state->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
          parentState->source.get_token(), std::function<void()>([weakSelf, up] {
            std::shared_ptr<ContextState> self = weakSelf.lock();
            if (!self) return;  // being destroyed on another thread: no one can observe it
            std::optional<Error> reason;
            {
              std::lock_guard lock(up->mu);
              reason = up->err;
            }
            self->cancel(reason.value_or(ErrCanceled));
          }));
    }
    if (expired) state->cancel(ErrDeadlineExceeded);
    return {Context(state), CancelFunc{state}};
  }
};

ContextWithCancel with_cancel(const Context& parent) {
  return ContextFactory::child(parent, std::nullopt);
}

ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline) {
  return ContextFactory::child(parent, deadline);
}

ContextWithCancel with_timeout(const Context& parent, Duration d) {
  return ContextFactory::child(parent, time_after(d));
}

}  // namespace harbinet::base
