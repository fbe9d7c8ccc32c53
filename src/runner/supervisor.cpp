// The crash supervisor and the capture of a crash's stack.
#include "runner/supervisor.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "telemetry/logger.h"

namespace harbinet::runner {

namespace {

constexpr base::Duration kDefaultInitialDelay = std::chrono::seconds(1);
constexpr base::Duration kDefaultMaxDelay = std::chrono::seconds(60);
constexpr base::Duration kDefaultResetAfter = std::chrono::seconds(300);

// Where the stack of the latest throw on this thread goes while runWithRecover runs here.
// By the time a handler runs the stack is unwound, so the throw site is only visible from
// inside the throw itself.
thread_local std::optional<boost::stacktrace::stacktrace>* tThrowStack = nullptr;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The value in flight, as text: the message of a standard exception with its type, a thrown
// text as it is, the type name of anything else.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "null" : s;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type != nullptr ? demangle(type->name()) : "unknown");
  }
}

base::Duration orDefault(base::Duration d, base::Duration fallback) {
  return d > base::Duration::zero() ? d : fallback;
}

}  // namespace

RecoverOutcome runWithRecover(const base::Context& ctx, const RunOperation& run) {
  std::optional<boost::stacktrace::stacktrace> thrownAt;
  auto* previous = std::exchange(tThrowStack, &thrownAt);
  struct Restore {
    std::optional<boost::stacktrace::stacktrace>* previous;
    ~Restore() { tThrowStack = previous; }
  } restore{previous};
  try {
    return {.status = run(ctx), .crashed = false};
  } catch (...) {
    std::string value = describeCurrentException();
    std::string stack =
        boost::stacktrace::to_string(thrownAt ? *thrownAt : boost::stacktrace::stacktrace());
    log::error("workloop panic recovered", {{"panic", value}, {"stack", stack}});
    return {.status = {}, .crashed = true};
  }
}

base::Status superviseInternal(const base::Context& ctx, const RunOperation& run,
                               SupervisorOptions options) {
  base::Clock& clock = options.clock ? *options.clock : base::real_clock();
  const base::Duration initial = orDefault(options.initialDelay, kDefaultInitialDelay);
  const base::Duration maxDelay = orDefault(options.maxDelay, kDefaultMaxDelay);
  const base::Duration resetAfter = orDefault(options.resetAfter, kDefaultResetAfter);
  if (options.disableRecover) return run(ctx);

  base::Duration delay = initial;
  for (;;) {
    if (auto st = ctx.check(); !st) return st;
    const base::SystemTime start = clock.now();
    RecoverOutcome pass = runWithRecover(ctx, run);
    if (!pass.crashed) return pass.status;
    if (clock.now() - start >= resetAfter) delay = initial;
    if (options.onBackoff) options.onBackoff(delay);
    log::warn("supervisor restarting after panic", {{"delay", delay}});
    if (!clock.sleep(ctx, delay)) return ctx.check();
    delay = std::min(delay * 2, maxDelay);
  }
}

}  // namespace harbinet::runner

// Every throw of the process passes here first: on a thread inside runWithRecover the stack
// is recorded (addresses only; names are looked up only if the crash is logged), then the
// runtime's own __cxa_throw takes over.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (harbinet::runner::tThrowStack != nullptr) {
    harbinet::runner::tThrowStack->emplace(1, static_cast<std::size_t>(-1));  // from the thrower on
  }
  next(thrown, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
