// The names a trace carries: the tracer, the span names and the attribute keys (generative-AI
// naming of OpenTelemetry).
#pragma once

#include <string_view>

namespace harbinet::telemetry {

inline constexpr std::string_view kTracerName = "harbinet-runner";

inline constexpr std::string_view kTickSpanName = "invoke_agent";
inline constexpr std::string_view kLLMSpanName = "gen_ai.chat";

inline constexpr std::string_view kAttrAgentRole = "gen_ai.agent.role";
inline constexpr std::string_view kAttrRequestModel = "gen_ai.request.model";
inline constexpr std::string_view kAttrInputTokens = "gen_ai.usage.input_tokens";
inline constexpr std::string_view kAttrOutputTokens = "gen_ai.usage.output_tokens";
inline constexpr std::string_view kAttrCacheCreationTokens =
    "gen_ai.usage.cache_creation.input_tokens";
inline constexpr std::string_view kAttrCacheReadTokens = "gen_ai.usage.cache_read.input_tokens";
inline constexpr std::string_view kAttrCostUSD = "gen_ai.usage.cost_usd";

}  // namespace harbinet::telemetry
