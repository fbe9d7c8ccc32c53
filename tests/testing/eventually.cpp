#include "testing/eventually.h"

#include "base/context.h"

namespace harbinet::testing {

bool Eventually(const std::function<bool()>& pred, base::Duration limit, base::Duration every) {
  auto bound = base::with_timeout(base::Context::background(), limit);
  // Polled: what is waited on has no wake-up of its own to offer.
  while (!pred()) {
    if (!bound.ctx.sleep(every)) return false;
  }
  return true;
}

}  // namespace harbinet::testing
