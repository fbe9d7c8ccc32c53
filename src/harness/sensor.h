// Sensors: deterministic checks run on a card's checkout after the agent has worked, whose
// results decide whether a stage may go on (does the branch still merge, do the tests pass,
// do other open pull requests touch the same files).
//
//   auto sensor = registry.Build("conflict-check", def.config);   // harness/registry.h
//   if (!sensor) log::warn("failed to build sensor, skipping", {{"error", sensor.error()}});
//   auto res = (*sensor)->Evaluate(ctx, {.WorkingDir = checkout, .CardID = card.id});
//   if (!res) return base::fail(base::wrap("sensor conflict-check", res.error()));
//   if (!res->Passed) ... res->Findings ...
//
// A sensor holds only its settings; Evaluate is const and may run for several cards at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace harbinet::harness {

enum class SensorKind {
  kComputational = 0,  // a hard, reproducible check
  kInferential = 1,    // a heuristic
};

// "computational" or "inferential", as the catalogue names the kinds.
std::string_view KindName(SensorKind kind);

// What a sensor examines. The stage fills WorkingDir, CardID, ExecutionID and PRBranch; the
// built-in sensors read only WorkingDir.
struct SensorInput {
  std::vector<std::string> FilesChanged{};
  std::string Language{};
  std::string WorkingDir{};  // the checkout to examine
  std::string CardID{};
  std::string ExecutionID{};
  std::string PRBranch{};
  base::json::Value Extra = base::json::Value::object();
};

// One problem a sensor found.
struct Finding {
  std::string Severity{};  // "error" or "info"
  std::string File{};
  int Line = 0;  // 0 when there is none
  std::string Message{};
  std::string Rule{};  // sensor name, "/", rule

  friend bool operator==(const Finding&, const Finding&) = default;
};

struct SensorResult {
  bool Passed = false;
  double Score = 0;  // 0..1 where a sensor grades, 0 otherwise
  std::vector<Finding> Findings{};
  std::string Summary{};  // one line for notes and logs
  int64_t DurationMS = 0;
};

class Sensor {
 public:
  virtual ~Sensor() = default;
  // The registry name.
  virtual std::string Name() const = 0;
  virtual SensorKind Kind() const = 0;
  // A result, or an error when the check could not be carried out (the caller routes the
  // card as a failure either way, but only a result carries findings).
  [[nodiscard]] virtual base::Result<SensorResult> Evaluate(const base::Context& ctx,
                                                            const SensorInput& input) const = 0;
};

}  // namespace harbinet::harness
