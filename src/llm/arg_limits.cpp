// The exec limits of Linux: MAX_ARG_STRLEN for one string, and the stack share that
// sysconf(_SC_ARG_MAX) reports for the strings and their pointers together.
#include "llm/arg_limits.h"

#include <unistd.h>

#include <algorithm>

namespace harbinet::llm {

namespace {

// Measures a program's arguments and environment before it is started, so that an oversized set is
// refused with a readable message. checkArgumentSizes holds each string against maxArgumentBytes
// and adds up the whole for a final test against ARG_MAX.
base::Error tooLong(std::string_view name, size_t size) {
  return base::Error(std::string(name) + " is " + std::to_string(size) + " bytes, more than the " +
                     std::to_string(maxArgumentBytes() - 1) +
                     " bytes the system allows for one argument");
}

}  // namespace

size_t maxArgumentBytes() {
  long page = sysconf(_SC_PAGESIZE);
  // With 4096-byte pages the limit is 32 * 4096 = 131072, so the longest text that fits is 131071
  // bytes plus its NUL.
  return 32 * static_cast<size_t>(page > 0 ? page : 4096);
}

base::Status checkArgumentSizes(std::span<const std::string> argv, std::span<const std::string> env,
                                const std::function<std::string(size_t)>& what) {
  const size_t limit = maxArgumentBytes();
  size_t total = 0;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].size() + 1 > limit) return base::fail(tooLong(what(i), argv[i].size()));
    // With 8-byte pointers, a 10-byte argument adds 10 + 1 + 8 = 19.
    total += argv[i].size() + 1 + sizeof(char*);
  }
  for (const std::string& kv : env) {
    if (kv.size() + 1 > limit) {
      // Only the name goes into the message, as the value may be a key.
      return base::fail(tooLong("environment variable " + kv.substr(0, kv.find('=')), kv.size()));
    }
    total += kv.size() + 1 + sizeof(char*);
  }
  long argMax = sysconf(_SC_ARG_MAX);
  // sysconf answers -1 when it has no limit to report; the total then goes unchecked.
  if (argMax > 0 && total > static_cast<size_t>(argMax)) {
    return base::fail("arguments and environment take " + std::to_string(total) +
                      " bytes, more than the " + std::to_string(argMax) +
                      " bytes the system allows for a new program");
  }
  return {};
}

}  // namespace harbinet::llm
