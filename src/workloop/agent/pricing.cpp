// The price table lookup and the cost of a run.
#include "workloop/agent/pricing.h"

#include <string>

#include "base/text.h"

namespace harbinet::workloop {

namespace {

// Prices a run from its model name: familyOf finds the table row, priceFor falls back to the
// default price without one, and runCost applies a price to the four token counts.
const familyPrice* familyOf(std::string_view model) {
  // Only the model name is lowered, so the table's family words must be lower case to match.
  const std::string lower = base::to_lower(model);
  for (const familyPrice& row : priceTable) {
    if (lower.find(row.family) != std::string::npos) return &row;
  }
  return nullptr;
}

}  // namespace

tokenPrice priceFor(std::string_view model) {
  const familyPrice* row = familyOf(model);
  return row != nullptr ? row->price : defaultTokenPrice;
}

bool hasFamilyPrice(std::string_view model) { return familyOf(model) != nullptr; }

double runCost(const tokenPrice& price, const llm::Result& run) {
  constexpr double kMillion = 1'000'000;
  return static_cast<double>(run.OutputTokens) * price.outputPer1M / kMillion +
         static_cast<double>(run.InputTokens) * price.inputPer1M / kMillion +
         static_cast<double>(run.CacheCreationTokens) * price.cacheCreatePer1M / kMillion +
         static_cast<double>(run.CacheReadTokens) * price.cacheReadPer1M / kMillion;
}

}  // namespace harbinet::workloop
