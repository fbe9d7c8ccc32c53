// An in-process provider for the work loop's tests: remembers every call and answers with
// what the test scripted (by default a successful run with no tokens).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "llm/provider.h"

namespace harbinet::workloop::testing {

class ScriptedProvider final : public llm::Provider {
 public:
  struct Call {
    std::string prompt;
    llm::Options opts;
  };
  using Answer = std::function<llm::Execution(const base::Context&, const llm::Options&)>;

  explicit ScriptedProvider(std::string name, Answer answer = {})
      : name_(std::move(name)), answer_(std::move(answer)) {}

  std::string Name() const override { return name_; }

  llm::Execution Execute(const base::Context& ctx, std::string_view prompt,
                         const llm::Options& opts) const override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(prompt), opts});
    }
    if (answer_) return answer_(ctx, opts);
    return {.result = llm::Result{}, .error = std::nullopt};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::string name_;
  const Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// A run that ended with this exit status, tokens and cost; a non-zero status also carries
// the error the provider reports with it.
inline llm::Execution runWith(int exitCode, int64_t in, int64_t out, double cost = 0) {
  llm::Result result{
      .Output = "", .ExitCode = exitCode, .InputTokens = in, .OutputTokens = out, .CostUSD = cost};
  std::optional<base::Error> err;
  if (exitCode != 0) err = base::Error("claude exited with code " + std::to_string(exitCode));
  result.Error = err;
  return {.result = result, .error = err};
}

}  // namespace harbinet::workloop::testing
