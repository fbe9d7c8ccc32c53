// What agent runs cost when the provider does not say: a price per million tokens for each
// model family, and the arithmetic over a run's four token counts.
//
//   double cost = workloop::runCost(workloop::priceFor("claude-opus-4"), run);
#pragma once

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

// The price used when no family word matches: the "sonnet" row, so that a budget sees what
// an unknown model spends rather than nothing.
inline constexpr tokenPrice defaultTokenPrice = priceTable[2].price;

// The price of the model's family: the row whose family word occurs anywhere in the model
// name, in any case; defaultTokenPrice when none does.
tokenPrice priceFor(std::string_view model);

// Whether a family word of the table occurs in the model name (priceFor is then exact).
bool hasFamilyPrice(std::string_view model);

// The run's cost at these prices, cache tokens included.
double runCost(const tokenPrice& price, const llm::Result& run);

}  // namespace harbinet::workloop
