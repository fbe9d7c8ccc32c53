// Waiting for a state that lives in another task or process, within a bound.
//
//   ASSERT_TRUE(testing::Eventually([&] { return client->Connected(); }));
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"

namespace harbinet::testing {

// Checks pred every `every` until it holds (true) or `limit` has passed (false).
bool Eventually(const std::function<bool()>& pred, base::Duration limit = std::chrono::seconds(20),
                base::Duration every = std::chrono::milliseconds(10));

}  // namespace harbinet::testing
