// Every JSON record exchanged with the Keldra platform, by group:
//   identity.h       User, AgentConfig, TeamMembership, Workspace
//   board.h          Board, BoardColumn, GitRepo, Card, notes, verdicts, executions,
//                    approvals, budget, board notes and context
//   pipeline.h       PlatformConfig, WorkspaceConfigData, PromptConfig, PipelineConfig and
//                    its stage sections, LifecycleStep, ConfigError
//   assignment.h     NextAssignmentRequest, NextAssignmentResponse and its parts
//   board_loop.h     BoardLoopConfig, LoopStatus, LoopReadiness, LoopHistory, reasons
//   health_report.h  HealthReport, BlockedCardInfo, SensorManifestEntry
//
// Decoding matches keys without regard to case, ignores unknown keys and leaves absent or
// null members at their zero value (nullable members at nullopt):
//
//   auto agent = base::json::decode<keldra::AgentConfig>(R"({"ID":"a1","budget_usd":null})");
//   // agent->id == "a1", !agent->budget_usd
#pragma once

#include "keldra/assignment.h"
#include "keldra/board.h"
#include "keldra/board_loop.h"
#include "keldra/health_report.h"
#include "keldra/identity.h"
#include "keldra/pipeline.h"
