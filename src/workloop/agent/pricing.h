// What agent runs cost when the provider does not say: a price per million tokens for each
// model family, and the arithmetic over a run's four token counts.
//
//   if (auto price = workloop::priceFor("claude-opus-4")) cost = workloop::runCost(*price, run);
#pragma once

#include <optional>
#include <string_view>

#include "llm/provider.h"

namespace harbinet::workloop {

// US dollars per one million tokens.
struct tokenPrice {
  double inputPer1M = 0;
  double outputPer1M = 0;
  double cacheCreatePer1M = 0;
  double cacheReadPer1M = 0;

  bool operator==(const tokenPrice&) const = default;
};

struct familyPrice {
  std::string_view family;
  tokenPrice price;
};

// The model families with a known price. No family word occurs inside another, so the
// order of the rows never decides a price.
inline constexpr familyPrice priceTable[] = {
    {"opus", {15.0, 75.0, 18.75, 1.5}},
    {"haiku", {0.8, 4.0, 1.0, 0.08}},
    {"sonnet", {3.0, 15.0, 3.75, 0.3}},
};

// The price of the model's family: the row whose family word occurs anywhere in the model
// name, in any case. nullopt when none does: a cost made up at another family's rates would
// be reported to the platform as if it were real.
std::optional<tokenPrice> priceFor(std::string_view model);

// The run's cost at these prices, cache tokens included.
double runCost(const tokenPrice& price, const llm::Result& run);

}  // namespace harbinet::workloop
