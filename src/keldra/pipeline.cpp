// The post-process kind a stage's output has when the pipeline leaves it unsaid.
#include "keldra/pipeline.h"

namespace harbinet::keldra {

std::string LLMDef::EffectivePostProcessKind() const {
  if (!post_process_kind.empty()) return post_process_kind;
  if (stage == "review") return std::string(kPostProcessProducesDecision);
  if (stage == "implement" || stage == "document") return std::string(kPostProcessWritesCode);
  return {};
}

}  // namespace harbinet::keldra
