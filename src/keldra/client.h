// The client of the Keldra platform's REST interface: one shared object per process that
// knows the base URL and the agent key, builds and sends every request, turns statuses of
// 400 and more into APIError, and keeps the identity behind the key (user and agent).
//
//   keldra::Client client(cfg.api_url, cfg.api_key);  // 15 s per request
//   if (auto st = client.Init(ctx); !st) return st;   // who am I, which agent
//   auto agent = client.agent();                      // a snapshot; may be null
//   if (agent && !agent->is_active) ...
//   auto st = client.Heartbeat(ctx, &report);         // replaces the agent record
//
// Identifiers go into paths percent-encoded where a path needs it, and one that would change
// the request's path ("/", "?", "#", "%", a control character, "." or "..") is refused with
// an error naming the operation (keldra/endpoint.h); query values are escaped.
// Every request carries "Authorization: Bearer <key>"; "Content-Type: application/json"
// only when it has a body. There are no retries and no caching: each call is one request,
// bounded by the caller's context and the client's time-out.
//
// One Client is shared by every task. Requests may run at once; the agent record is
// replaced whole by Heartbeat, so readers take a snapshot with agent() and never read
// fields across a replacement.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/wakeup.h"
#include "keldra/api_error.h"
#include "keldra/directives.h"
#include "keldra/endpoint.h"
#include "keldra/loop_errors.h"
#include "keldra/params.h"
#include "keldra/records.h"
#include "keldra/url.h"

namespace harbinet::keldra {

// The overall limit of one request (connection, headers and body together).
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(15);

// Fails when rawURL does not parse ("parsing request URL: %w") or when its path has an
// empty segment: a blank identifier would otherwise shorten the path and address another
// resource. One trailing slash is allowed.
[[nodiscard]] base::Status refuseEmptyPathSegment(std::string_view rawURL);

// An APIError for a status of 400 or more; success otherwise.
[[nodiscard]] base::Status checkStatus(const base::HttpResponse& res);

class Client {
 public:
  // baseURL is used verbatim: a request URL is baseURL followed by a path that starts with
  // "/api/". http sets the transport's per-request time-out.
  Client(std::string baseURL, std::string apiKey,
         base::HttpClientOptions http = {.timeout = kRequestTimeout});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const { return baseURL_; }
  // The user behind the key, as Init found it; empty before.
  std::string user_id() const;
  // The agent behind the key: set by Init, replaced by each successful Heartbeat; null when
  // the key belongs to a plain user (or before Init).
  std::shared_ptr<const AgentConfig> agent() const;
  void set_agent(std::shared_ptr<const AgentConfig> agent);

  // --- Identity and configuration ---

  // GET /api/me.
  [[nodiscard]] base::Result<User> GetMe(const base::Context& ctx) const;
  // GET /api/agents/me; nullopt when the platform answers 404 (the key is a user's).
  [[nodiscard]] base::Result<std::optional<AgentConfig>> GetAgentConfig(
      const base::Context& ctx) const;
  // GET /api/agents/me/config, with ?workspace_slug=<escaped> when the slug is non-empty.
  [[nodiscard]] base::Result<PlatformConfig> GetPlatformConfig(
      const base::Context& ctx, std::string_view workspaceSlug) const;
  // POST /api/agents/me/heartbeat with the report as body (no body without one), then
  // replaces the agent record with the answer. Does nothing without an agent: plain users
  // send no heartbeats. An answer without an agent id is refused and the record kept, so
  // that one malformed answer cannot read as a deactivation.
  [[nodiscard]] base::Status Heartbeat(const base::Context& ctx,
                                       const HealthReport* report = nullptr);
  // GetMe, then GetAgentConfig; sets user_id() and agent().
  [[nodiscard]] base::Status Init(const base::Context& ctx);

  // --- Workspaces, boards and repositories ---

  // GET /api/workspaces.
  [[nodiscard]] base::Result<std::vector<Workspace>> ListWorkspaces(const base::Context& ctx) const;
  // GET /api/workspaces/{ws}/boards.
  [[nodiscard]] base::Result<std::vector<Board>> ListBoards(const base::Context& ctx,
                                                            std::string_view ws) const;
  // GET /api/workspaces/{ws}/boards/{board}: the board's columns.
  [[nodiscard]] base::Result<std::vector<BoardColumn>> GetBoard(const base::Context& ctx,
                                                                std::string_view ws,
                                                                std::string_view board) const;
  // GET /api/workspaces/{ws}/boards/{board}/git-repos.
  [[nodiscard]] base::Result<std::vector<GitRepo>> ListGitRepos(const base::Context& ctx,
                                                                std::string_view ws,
                                                                std::string_view board) const;

  // --- Cards ---

  // GET .../cards/search with the filters in the platform's fixed order.
  [[nodiscard]] base::Result<std::vector<Card>> SearchCards(const base::Context& ctx,
                                                            std::string_view ws,
                                                            std::string_view board,
                                                            const SearchCardsParams& params) const;
  [[nodiscard]] base::Result<Card> GetCard(const base::Context& ctx, std::string_view ws,
                                           std::string_view board, std::string_view card) const;
  // PATCH the card with the given fields as they are (an object).
  [[nodiscard]] base::Status UpdateCard(const base::Context& ctx, std::string_view ws,
                                        std::string_view board, std::string_view card,
                                        const base::json::Value& fields) const;
  [[nodiscard]] base::Status MoveCard(const base::Context& ctx, std::string_view ws,
                                      std::string_view board, std::string_view card,
                                      std::string_view column, double position) const;
  [[nodiscard]] base::Status ClaimCard(const base::Context& ctx, std::string_view ws,
                                       std::string_view board, std::string_view card,
                                       std::string_view agent) const;
  // agent and pipelineRole are sent only when non-empty.
  [[nodiscard]] base::Status AddCardParticipant(const base::Context& ctx, std::string_view ws,
                                                std::string_view board, std::string_view card,
                                                std::string_view user, std::string_view role,
                                                std::string_view agent,
                                                std::string_view pipelineRole) const;
  [[nodiscard]] base::Status RemoveCardParticipant(const base::Context& ctx, std::string_view ws,
                                                   std::string_view board, std::string_view card,
                                                   std::string_view user) const;
  [[nodiscard]] base::Status RemoveCardParticipantsByRole(const base::Context& ctx,
                                                          std::string_view ws,
                                                          std::string_view board,
                                                          std::string_view card,
                                                          std::string_view pipelineRole) const;
  // The new card's id, read from the answer's "id" ("" when the answer has none).
  [[nodiscard]] base::Result<std::string> CreateCard(const base::Context& ctx, std::string_view ws,
                                                     std::string_view board,
                                                     const CreateCardParams& params) const;
  // card will depend on dependsOn.
  [[nodiscard]] base::Status AddCardDependency(const base::Context& ctx, std::string_view ws,
                                               std::string_view board, std::string_view card,
                                               std::string_view dependsOn) const;

  // --- Notes, verdicts and the board definition ---

  [[nodiscard]] base::Status CreateNote(const base::Context& ctx, std::string_view ws,
                                        std::string_view board, const NoteParams& note) const;
  // A "review_verdict" note titled "Review: <card> — <decision>" with the findings.
  [[nodiscard]] base::Status CreateReviewNote(const base::Context& ctx, std::string_view ws,
                                              std::string_view board, std::string_view card,
                                              std::string_view decision,
                                              std::string_view findings) const;
  // GET .../notes?card_id=<card>. An empty card id is refused: the listing would cover
  // every note of the board.
  [[nodiscard]] base::Result<std::vector<ReviewNote>> GetCardReviewNotes(
      const base::Context& ctx, std::string_view ws, std::string_view board,
      std::string_view card) const;
  // Lists the card's notes and deletes each; a failed deletion is logged and skipped.
  [[nodiscard]] base::Status DeleteCardReviewNotes(const base::Context& ctx, std::string_view ws,
                                                   std::string_view board,
                                                   std::string_view card) const;
  // nullopt when the platform answers 404 (no verdict yet).
  [[nodiscard]] base::Result<std::optional<CardVerdict>> GetCardVerdict(
      const base::Context& ctx, std::string_view ws, std::string_view board,
      std::string_view card) const;
  // Reads the board definition and writes it back with the learning appended to its
  // "reviewer_learnings". Writes only after a successful read, or after a 404 (no
  // definition yet, created with the learning alone); any other read failure is returned
  // and nothing is written.
  [[nodiscard]] base::Status AppendDefinitionLearning(const base::Context& ctx, std::string_view ws,
                                                      std::string_view board,
                                                      std::string_view learning) const;
  // The board's definition and pinned notes. out is always filled as far as the reads
  // got; only failures to send or read a request are errors.
  [[nodiscard]] base::Status GetProjectDirectives(const base::Context& ctx, std::string_view ws,
                                                  std::string_view board,
                                                  ProjectDirectives& out) const;

  // --- Executions ---

  // POST /api/agents/{agent}/executions; the execution's id.
  [[nodiscard]] base::Result<std::string> LogExecutionStartWithLLM(
      const base::Context& ctx, const ExecutionStart& start) const;
  // As LogExecutionStartWithLLM without prompt slug, model and provider.
  [[nodiscard]] base::Result<std::string> LogExecutionStart(const base::Context& ctx,
                                                            ExecutionStart start) const;
  [[nodiscard]] base::Status LogExecutionUpdate(const base::Context& ctx, std::string_view agent,
                                                std::string_view execution, std::string_view status,
                                                std::string_view outputSummary) const;
  // tokens, cost and duration are each sent only when above 0.
  [[nodiscard]] base::Status LogExecutionUpdateWithMetrics(
      const base::Context& ctx, std::string_view agent, std::string_view execution,
      std::string_view status, std::string_view outputSummary, int64_t tokensUsed, double costUSD,
      double durationSeconds) const;
  // warnings are sent only when there are some.
  [[nodiscard]] base::Status LogExecutionUpdateWithShipWarnings(
      const base::Context& ctx, std::string_view agent, std::string_view execution,
      std::string_view status, std::string_view outputSummary,
      const std::vector<std::string>& shipWarnings) const;
  [[nodiscard]] base::Status UpdateExecutionPrompt(const base::Context& ctx, std::string_view agent,
                                                   std::string_view execution,
                                                   std::string_view prompt) const;
  // Sends what is above 0; with neither, sends nothing and succeeds.
  [[nodiscard]] base::Status UpdateExecutionCost(const base::Context& ctx, std::string_view agent,
                                                 std::string_view execution, int64_t tokensUsed,
                                                 double costUSD) const;
  // Status "failed" with the message.
  [[nodiscard]] base::Status FailExecution(const base::Context& ctx, std::string_view agent,
                                           std::string_view execution,
                                           std::string_view errorMessage) const;
  // card is sent only when non-empty.
  [[nodiscard]] base::Status PostExecutionWarning(const base::Context& ctx, std::string_view agent,
                                                  std::string_view execution, std::string_view kind,
                                                  std::string_view message,
                                                  std::string_view card) const;

  // --- Merge queue, prompts, budget and assignments ---

  // integrationBranch is sent only when non-empty.
  [[nodiscard]] base::Status EnqueueForMerge(const base::Context& ctx, std::string_view ws,
                                             std::string_view card, std::string_view repo,
                                             std::string_view prURL, std::string_view prBranch,
                                             std::string_view integrationBranch) const;
  // GET /api/workspaces/{ws}/prompt-configs, with ?team_role= when the role is non-empty.
  [[nodiscard]] base::Result<std::vector<PromptConfig>> GetPromptConfigs(
      const base::Context& ctx, std::string_view ws, std::string_view teamRole) const;
  // GET /api/agents/me/budget-status; "no agent linked" without a request when the client
  // has no agent.
  [[nodiscard]] base::Result<BudgetStatus> GetBudgetStatus(const base::Context& ctx) const;
  // POST .../agents/{agent}/next-assignment; nullopt when the platform answers 204 (no work).
  [[nodiscard]] base::Result<std::optional<NextAssignmentResponse>> NextAssignment(
      const base::Context& ctx, std::string_view ws, std::string_view agent,
      const NextAssignmentRequest& request) const;

  // --- Approvals ---

  [[nodiscard]] base::Result<ApprovalStatus> GetApprovalStatus(const base::Context& ctx,
                                                               std::string_view ws,
                                                               std::string_view approval) const;
  // Reads the approval at once and then on every tick of interval until it is decided
  // (IsApprovalDecided), a read fails or ctx ends. An interval of zero or less is refused.
  // Ticks follow clock, so a test can drive them.
  [[nodiscard]] base::Result<ApprovalStatus> PollApproval(
      const base::Context& ctx, std::string_view ws, std::string_view approval,
      base::Duration interval, base::Clock& clock = base::real_clock()) const;
  // As PollApproval, and reads again whenever events is notified (a push saying that an
  // approval changed). Without a queue it is PollApproval.
  [[nodiscard]] base::Result<ApprovalStatus> PollApprovalWithEvents(
      const base::Context& ctx, std::string_view ws, std::string_view approval,
      base::Duration interval, base::Wakeup* events, base::Clock& clock = base::real_clock()) const;

  // --- Board loops ---

  // 404 gives ErrLoopNotConfigured joined with ErrLoopEndpointUnsupported (no "error_code"
  // in the body) or with ErrBoardLoopNotConfigured (with it).
  [[nodiscard]] base::Result<BoardLoopConfig> GetBoardLoop(const base::Context& ctx,
                                                           std::string_view ws,
                                                           std::string_view board) const;
  // 404: ErrLoopReadinessUnsupported.
  [[nodiscard]] base::Result<LoopReadiness> GetLoopReadiness(const base::Context& ctx,
                                                             std::string_view ws,
                                                             std::string_view board) const;
  // 404 without "error_code": ErrLoopEndpointUnsupported.
  [[nodiscard]] base::Result<LoopStatus> GetLoopStatus(const base::Context& ctx,
                                                       std::string_view ws,
                                                       std::string_view board) const;
  // 404: ErrLoopHistoryUnsupported.
  [[nodiscard]] base::Result<LoopHistory> GetLoopHistory(const base::Context& ctx,
                                                         std::string_view ws,
                                                         std::string_view board) const;
  [[nodiscard]] base::Status SetBoardLoopState(const base::Context& ctx, std::string_view ws,
                                               std::string_view board, bool enabled,
                                               std::string_view reason) const;
  // Switches the loop off with a structured reason; a platform that answers 422 gets the
  // plain form instead.
  [[nodiscard]] base::Status SetBoardLoopStateWithStructuredReason(
      const base::Context& ctx, std::string_view ws, std::string_view board,
      std::string_view reason, const BoardLoopStructuredReason& structured) const;

  // --- Request helpers, for the operations ---

  // The request URL of an operation (keldra/endpoint.h).
  [[nodiscard]] base::Result<std::string> url(std::string_view op, std::string_view pattern,
                                              std::initializer_list<PathID> ids,
                                              const Query& query = {}) const;

  // A request to url with the bearer header, and with body and JSON content type when a
  // body is given. Fails with the guard's error, or when url is not an absolute http or https
  // URL (a transport would guess plain http for one without a scheme). The request carries
  // the URL as base::parse_url reads it, so the transport and the guard agree on it.
  [[nodiscard]] base::Result<base::HttpRequest> newRequest(
      std::string_view method, std::string url, std::optional<std::string> body = {}) const;
  // Sends a request as it is; transport errors come back unwrapped.
  [[nodiscard]] base::Result<base::HttpResponse> send(const base::Context& ctx,
                                                      const base::HttpRequest& req) const;
  // newRequest, then send ("HTTP request failed: %w", or "reading response body: %w" when
  // the answer broke off after its headers). Any status is a response here.
  [[nodiscard]] base::Result<base::HttpResponse> roundTrip(
      const base::Context& ctx, std::string_view method, std::string url,
      std::optional<std::string> body = {}) const;
  // A GET whose failures before the status is known carry the operation's own texts:
  // building the request (url's error included), sending it, reading the body.
  struct OwnTexts {
    std::string_view building;
    std::string_view fetching;
    std::string_view reading;
  };
  [[nodiscard]] base::Result<base::HttpResponse> getWith(const base::Context& ctx,
                                                         base::Result<std::string> url,
                                                         const OwnTexts& texts) const;
  // roundTrip and checkStatus: the body of a successful answer.
  [[nodiscard]] base::Result<std::string> exchange(const base::Context& ctx,
                                                   std::string_view method, std::string url,
                                                   std::optional<std::string> body = {}) const;

  // Sends a request without or with a JSON payload and discards the answer's body. A loose
  // key/value payload goes out with its keys in ascending order, a record in field order.
  [[nodiscard]] base::Status jsonRequest(const base::Context& ctx, std::string_view method,
                                         std::string url) const;
  [[nodiscard]] base::Status jsonRequest(const base::Context& ctx, std::string_view method,
                                         std::string url, const base::json::Value& payload) const;
  template <base::json::Encodable P>
  [[nodiscard]] base::Status jsonRequest(const base::Context& ctx, std::string_view method,
                                         std::string url, const P& payload) const {
    auto body = exchange(ctx, method, std::move(url), base::json::encode(payload));
    if (!body) return base::fail(body.error());
    return {};
  }

  // As jsonRequest, then decodes the answer into out (members the body lacks keep their
  // values). A decoding error is returned as it is, not wrapped.
  template <base::json::Decodable Out>
  [[nodiscard]] base::Status jsonRequestDecode(const base::Context& ctx, std::string_view method,
                                               std::string url, Out& out) const {
    return decodeAnswer(exchange(ctx, method, std::move(url)), out);
  }
  template <base::json::Encodable P, base::json::Decodable Out>
  [[nodiscard]] base::Status jsonRequestDecode(const base::Context& ctx, std::string_view method,
                                               std::string url, const P& payload, Out& out) const {
    return decodeAnswer(exchange(ctx, method, std::move(url), base::json::encode(payload)), out);
  }

 private:
  template <class Out>
  static base::Status decodeAnswer(base::Result<std::string> body, Out& out) {
    if (!body) return base::fail(body.error());
    return base::json::decode_into(*body, out);
  }

  const std::string baseURL_;
  const std::string apiKey_;
  base::HttpClient http_;

  mutable std::mutex mu_;  // guards userID_ and agent_
  std::string userID_;
  std::shared_ptr<const AgentConfig> agent_;
};

// GET url and decode the answer into a fresh T; decoding failure: "decoding response: %w".
template <base::json::Decodable T>
[[nodiscard]] base::Result<T> jsonGet(const base::Context& ctx, const Client& client,
                                      std::string url) {
  auto body = client.exchange(ctx, "GET", std::move(url));
  if (!body) return base::fail(body.error());
  auto value = base::json::decode<T>(*body);
  if (!value) return base::fail(base::wrap("decoding response", value.error()));
  return value;
}

// Whether an approval's status is final: "approved", "rejected", "expired" or
// "auto_approved"; any other value is still waiting.
bool IsApprovalDecided(std::string_view status);

}  // namespace harbinet::keldra
