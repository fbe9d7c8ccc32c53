// Card discovery: the platform's next assignment first, then the runner's own board
// searches (column scan, or the agent's rework cards before unassigned new cards).
#include "workloop/claim/discovery.h"

#include <algorithm>
#include <optional>
#include <ranges>

#include "base/text.h"
#include "keldra/api_error.h"
#include "telemetry/logger.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/loop/strategy.h"

namespace harbinet::workloop {

namespace {

// Finds at most one card for a stage to work on. discoverWithConfig asks the platform first and
// falls back to legacyDiscoverWithGates, which turns away model aliases the runner cannot resolve
// and then runs the search named in the stage's discover section. Both searches go board by board,
// drop blocked and parked cards, settle the repository through chooseRepo and return the first
// card that passes; an empty DiscoverResult means there is nothing to take this tick.
// cardsAwaitingApproval uses the same helpers but gathers parked cards instead of avoiding them.
constexpr std::string_view kStrategyColumnScan = "column_scan";
constexpr std::string_view kStrategyUnassignedOrRework = "unassigned_or_rework";
// Model names that only the platform can turn into a concrete model.
constexpr std::array<std::string_view, 3> kTierAliases = {"low", "mid", "premium"};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// A card search takes a single label, so only the first of a list can go into the query; an empty
// text stands for no label.
std::string firstOrEmpty(const std::vector<std::string>& list) {
  return list.empty() ? std::string() : list.front();
}

// A missing key, a value of another type and an empty text all come back as empty, so a caller has
// one test before it moves on to its next source.
std::string textParam(const keldra::JsonObject& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The card fields every path fills.
DiscoverResult cardInHand(const keldra::Card& card, std::string_view boardID) {
  DiscoverResult r;
  r.CardID = card.id;
  r.BoardID = std::string(boardID);
  r.Title = card.title;
  return r;
}

// Both values are parsed out of the description text, so an edit of the description changes which
// pull request the card in hand points to.
void withPR(DiscoverResult& r, const keldra::Card& card) {
  r.PRURL = extractPRURL(card.description);
  r.PRBranch = extractPRBranch(card.description);
}

// Which repository fields a path copies from the chosen repository.
enum class RepoFields { Full, Location };

// Location copies only what is needed to reach the repository: URL, name, branch and slug. Full
// adds the ID, the provider and the branch protection flag.
void withRepo(DiscoverResult& r, const keldra::GitRepo& repo, std::string slug, RepoFields which) {
  if (which == RepoFields::Full) {
    r.GitRepoID = repo.id;
    r.GitRepoProvider = repo.provider;
    r.RequireBranchProtection = repo.require_branch_protection;
  }
  r.GitRepoURL = repo.url;
  r.GitRepoName = repo.name;
  // A repository that declares no default branch is worked on "main", so the field is never left
  // empty here.
  r.DefaultBranch = repo.default_branch.empty() ? "main" : repo.default_branch;
  r.GitRepoSlug = std::move(slug);
}

// The board's repository for the card and the slug the card in hand carries. A card
// naming a slug the board lacks is worked in the only repository of a single-repository
// board (slug left empty); on a board with several, guessing would put the work in the
// wrong repository, so there is no choice (nullopt).
struct RepoChoice {
  // Points into the vector given to chooseRepo, so that vector must stay alive and unchanged while
  // the choice is in use.
  const keldra::GitRepo* repo;
  std::string slug;
};
std::optional<RepoChoice> chooseRepo(const keldra::Card& card,
                                     const std::vector<keldra::GitRepo>& repos) {
  if (repos.empty()) return std::nullopt;
  // A card that names no slug gets the first listed repository, even on a board with several, and
  // takes over that repository's slug.
  if (card.git_repo_slug.empty()) return RepoChoice{&repos.front(), repos.front().slug};
  for (const keldra::GitRepo& g : repos) {
    if (g.slug == card.git_repo_slug) return RepoChoice{&g, g.slug};
  }
  if (repos.size() > 1) return std::nullopt;
  // With "api" as the only repository and a card naming "docs", the result is "api" with an empty
  // slug, so the unmatched name is not passed on as if it had been found.
  return RepoChoice{&repos.front(), ""};
}

// Tells the platform that the card names a repository its board does not have, so that
// no runner takes it until a human fixes the slug or links the repository.
void markSlugUnresolved(const base::Context& ctx, const keldra::Client& client, std::string_view ws,
                        std::string_view boardID, const keldra::Card& card, std::string_view role) {
  log::warn("card names a repository slug the board does not have — skipping card",
            {{"card_id", card.id},
             {"board_id", boardID},
             {"git_repo_slug", card.git_repo_slug},
             {"role", role}});
  // The update sends the whole label list, so it starts from the labels the card already has. The
  // added label is one of kParkedLabels, which makes later searches skip the card.
  std::vector<std::string> labels = card.labels;
  if (!contains(labels, kRepoSlugUnresolvedLabel)) {
    labels.emplace_back(kRepoSlugUnresolvedLabel);
  }
  base::json::Value fields = {{"labels", labels}};
  // A failed update is only logged: the card is skipped now anyway, and a later search that meets
  // it again will try to label it again.
  if (auto st = client.UpdateCard(ctx, ws, boardID, card.id, fields); !st) {
    log::warn("failed to label card repo-slug-unresolved",
              {{"card_id", card.id}, {"error", st.error()}});
  }
}

// The board's repositories, listed once per board and search.
class BoardRepos {
 public:
  // Keeps references and views, not copies, so the context, client, workspace slug and board ID
  // must all outlive this object.
  BoardRepos(const base::Context& ctx, const keldra::Client& client, std::string_view ws,
             std::string_view board)
      : ctx_(ctx), client_(client), ws_(ws), board_(board) {}

  // Empty when the listing failed or the board has none.
  const std::vector<keldra::GitRepo>& get() {
    if (!repos_) {
      auto listed = client_.ListGitRepos(ctx_, ws_, board_);
      // A failed listing is stored as an empty list, so the board is not asked again during this
      // search and its remaining cards are passed over.
      repos_ = listed ? std::move(*listed) : std::vector<keldra::GitRepo>{};
    }
    return *repos_;
  }

 private:
  const base::Context& ctx_;
  const keldra::Client& client_;
  std::string_view ws_;
  std::string_view board_;
  std::optional<std::vector<keldra::GitRepo>> repos_;
};

base::Result<std::vector<std::string>> boardsToSearch(const base::Context& ctx, Loop& loop) {
  const config::Config& cfg = loop.Config();
  // Configured board IDs win and keep their order, which is also the search order. Without them,
  // the boards the platform lists for the workspace are searched.
  if (!cfg.Keldra.BoardIDs.empty()) return cfg.Keldra.BoardIDs;
  auto boards = loop.Client().ListBoards(ctx, cfg.Keldra.WorkspaceSlug);
  if (!boards) return base::fail(base::wrap("listing boards", boards.error()));
  std::vector<std::string> ids;
  for (const keldra::Board& b : *boards) ids.push_back(b.id);
  return ids;
}

// Empty when the client has no agent. discoverWithConfig then goes straight to the runner's own
// search, and the rework search is left out.
std::string agentIDOf(const Loop& loop) {
  auto agent = loop.Client().agent();
  return agent ? agent->id : std::string();
}

// Builds the card from the platform's answer alone, without listing repositories. The repository
// part may be absent, and then only the card's own slug is filled in.
DiscoverResult fromAssignment(const keldra::NextAssignmentResponse& next) {
  DiscoverResult r = cardInHand(next.card, next.board.id);
  withPR(r, next.card);
  if (next.repo) {
    r.GitRepoURL = next.repo->url;
    r.GitRepoName = next.repo->name;
    // An empty branch must not overwrite the value DiscoverResult starts with.
    if (!next.repo->default_branch.empty()) r.DefaultBranch = next.repo->default_branch;
    r.IntegrationBranch = next.repo->integration_branch;
  }
  r.GitRepoSlug = next.card.git_repo_slug;
  // The slug on the card takes precedence: a card naming "api" keeps "api" whatever slug the
  // repository carries. The repository's slug only fills a gap.
  if (r.GitRepoSlug.empty() && next.repo) r.GitRepoSlug = next.repo->slug;
  r.ContextSources = next.context;
  r.AssignmentLLM = next.llm;
  r.Labels = next.card.labels;
  r.BudgetUSDOverride = next.card.budget_usd_override;
  // An assignment already belongs to this agent, unlike a card found by column scan or among
  // unassigned cards, where this flag is left alone.
  r.Held = true;
  return r;
}

}  // namespace

bool hasParkedLabel(const std::vector<std::string>& labels) {
  return std::ranges::any_of(labels, [](const std::string& l) {
    return std::ranges::find(kParkedLabels, l) != kParkedLabels.end();
  });
}

// The text "x" gives one label, and the list ["a", "", 3] gives just "a". Malformed entries are
// dropped silently, and an empty result puts no label restriction on the search.
std::vector<std::string> labelFilter(const keldra::JsonObject& filters, std::string_view key) {
  std::vector<std::string> out;
  if (!filters.is_object()) return out;
  auto it = filters.find(key);
  if (it == filters.end()) return out;
  if (it->is_string()) {
    if (!it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    return out;
  }
  if (!it->is_array()) return out;
  for (const auto& entry : *it) {
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) {
      out.push_back(entry.get<std::string>());
    }
  }
  return out;
}

// The text "true" and the number 1 both count as false, so a mistyped flag leaves the filter off.
bool flagFilter(const keldra::JsonObject& filters, std::string_view key) {
  if (!filters.is_object()) return false;
  auto it = filters.find(key);
  return it != filters.end() && it->is_boolean() && it->get<bool>();
}

// The first setting that yields a role wins: skip_if_pipeline_role, then skip_if_participant_role,
// then skip_self_reviewed. Only when none of them is set does the column type decide.
std::string selfParticipationGuardRole(const keldra::StageConfig& stage) {
  const keldra::JsonObject& f = stage.discover.filters;
  if (std::string r = textParam(f, "skip_if_pipeline_role"); !r.empty()) return r;
  if (std::string r = textParam(f, "skip_if_participant_role"); !r.empty()) return r;
  if (flagFilter(f, "skip_self_reviewed")) return "reviewer";
  // Review columns are guarded by default with the stage's own role. allow_self_participant lifts
  // only this default; it does not undo a role named by one of the settings above.
  if (stage.discover.column_type == "review" && !flagFilter(f, "allow_self_participant")) {
    return stage.role;
  }
  return {};
}

// Without an agent ID the answer is no, even when a user ID is known. Identity and role must match
// on the same participant, so taking part in another role does not count.
bool runnerTakesPart(const keldra::Card& card, std::string_view guardRole, std::string_view agentID,
                     std::string_view userID) {
  if (guardRole.empty() || agentID.empty()) return false;
  return std::ranges::any_of(card.participants, [&](const keldra::CardParticipant& p) {
    // The user ID is compared only when it is not empty; otherwise a participant without a user ID
    // would match a runner without one.
    const bool self =
        p.agent_id == agentID || p.user_id == agentID || (!userID.empty() && p.user_id == userID);
    return self && p.role == guardRole;
  });
}

int priorityRank(std::string_view priority) {
  if (priority == "urgent") return 4;
  if (priority == "high") return 3;
  if (priority == "medium") return 2;
  if (priority == "low") return 1;
  return 0;
}

base::Result<DiscoverResult> DataDrivenStrategy::discoverWithConfig(const base::Context& ctx,
                                                                    Loop& loop) const {
  const std::string agentID = agentIDOf(loop);
  // Assignments are requested per agent, so a runner without one can only search for itself.
  if (agentID.empty()) return legacyDiscoverWithGates(ctx, loop);
  const config::Config& cfg = loop.Config();
  keldra::NextAssignmentRequest req{.role_override = config_.role};
  // The request has room for one board. With several configured boards, or none, it names no board
  // and the choice is left to the platform.
  if (cfg.Keldra.BoardIDs.size() == 1) req.board_id = cfg.Keldra.BoardIDs.front();
  auto next = loop.Client().NextAssignment(ctx, cfg.Keldra.WorkspaceSlug, agentID, req);
  if (next) {
    // A successful answer without a card is final. Searching here would take work the platform has
    // just declined to hand out.
    if (!next->has_value()) return DiscoverResult{};
    const keldra::NextAssignmentResponse& got = **next;
    if (!got.card.id.empty()) {
      DiscoverResult card = fromAssignment(got);
      if (hasParkedLabel(got.card.labels)) {
        log::warn(
            "next-assignment returned an intrinsically parked card — skipping tick (backend "
            "exclude_label config likely stale)",
            {{"card_id", got.card.id}, {"labels", got.card.labels}, {"role", config_.role}});
        // The assignment must be given back before the tick ends, because the card would otherwise
        // stay with an agent that is not going to work on it.
        releaseCard(ctx, loop, card, "parked card");
        return DiscoverResult{};
      }
      return card;
    }
  } else {
    const auto* api = base::as<keldra::APIError>(next.error());
    // A 404 leads to the runner's own search without a warning. Other errors take the same path
    // but are logged.
    if (api == nullptr || api->StatusCode != 404) {
      log::warn("next-assignment failed, falling back to legacy discover",
                {{"role", config_.role}, {"error", next.error()}});
    }
  }
  return legacyDiscoverWithGates(ctx, loop);
}

base::Result<DiscoverResult> DataDrivenStrategy::legacyDiscoverWithGates(const base::Context& ctx,
                                                                         Loop& loop) const {
  std::string provider = config_.llm.provider;
  std::string model = config_.llm.model;
  bool usesModel = config_.llm.enabled;
  if (!config_.lifecycle.empty()) {
    // A lifecycle replaces the stage's enabled flag: only a step of kind "llm" makes the stage use
    // a model. A lifecycle without such a step passes the alias check below even if config_.llm
    // names "mid".
    usesModel = false;
    for (const keldra::LifecycleStep& step : config_.lifecycle) {
      if (step.kind != "llm") continue;
      // Only the first llm step can override the provider and model, and each value it leaves out
      // keeps the one from config_.llm. Later llm steps are not read for them.
      if (!usesModel) {
        if (std::string p = textParam(step.params, "provider"); !p.empty()) provider = p;
        if (std::string m = textParam(step.params, "model"); !m.empty()) model = m;
      }
      usesModel = true;
    }
  }
  // This must come before the search: a card found here would carry the alias itself as its model
  // name. An empty result, not an error, lets the stage wait for the next tick.
  if (usesModel && std::ranges::find(kTierAliases, model) != kTierAliases.end()) {
    log::warn(
        "legacy discover fallback refused: stage declares an LLM tier alias the runner cannot "
        "resolve — waiting for next-assignment instead of dispatching a downgraded model",
        {{"role", config_.role}, {"declared_model", model}});
    return DiscoverResult{};
  }

  base::Result<DiscoverResult> found;
  const std::string& strategy = config_.discover.strategy;
  if (strategy == kStrategyColumnScan) {
    found = discoverColumnScan(ctx, loop);
  } else if (strategy == kStrategyUnassignedOrRework) {
    found = discoverUnassignedOrRework(
        ctx, loop, firstOrEmpty(labelFilter(config_.discover.filters, "include_label")),
        flagFilter(config_.discover.filters, "all_dependencies_done"));
  } else {
    // An unknown strategy is reported as an error rather than as no card, so that a misconfigured
    // stage does not look like an idle one.
    return base::fail("unknown discover strategy: " + strategy);
  }
  // Gives a searched card the declared provider and model in the same field that an assignment
  // fills from the platform's answer. Without a model the field stays unset.
  if (found && !found->empty() && !model.empty()) {
    found->AssignmentLLM = keldra::AssignmentLLM{.provider = provider, .model = model};
  }
  return found;
}

base::Result<DiscoverResult> DataDrivenStrategy::discoverColumnScan(const base::Context& ctx,
                                                                    Loop& loop) const {
  auto boards = boardsToSearch(ctx, loop);
  if (!boards) return base::fail(boards.error());
  const keldra::Client& client = loop.Client();
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  const keldra::JsonObject& filters = config_.discover.filters;
  const bool requirePR = flagFilter(filters, "require_pr_url");
  const std::vector<std::string> include = labelFilter(filters, "include_label");
  const std::vector<std::string> exclude = labelFilter(filters, "exclude_label");
  // A repository is required unless the filter holds the JSON boolean false; a missing or mistyped
  // value keeps the requirement. flagFilter cannot be used here because its default is false.
  bool requireRepo = true;
  if (filters.is_object()) {
    if (auto it = filters.find("require_git_repo"); it != filters.end() && it->is_boolean()) {
      requireRepo = it->get<bool>();
    }
  }
  const bool depsDone = flagFilter(filters, "all_dependencies_done");
  const std::string guard = selfParticipationGuardRole(config_);
  const std::string agentID = agentIDOf(loop);
  const std::string userID = client.user_id();

  for (const std::string& board : *boards) {
    // The query narrows by column type, first include label and dependencies. The other conditions
    // are checked card by card below, within the 50 cards asked for.
    auto cards = client.SearchCards(ctx, ws, board,
                                    {.ColumnType = config_.discover.column_type,
                                     .Label = firstOrEmpty(include),
                                     .Limit = 50,
                                     .AllDependenciesDone = depsDone});
    if (!cards) {
      log::warn("discover column_scan: search failed",
                {{"board_id", board}, {"role", config_.role}, {"error", cards.error()}});
      // One failing board does not end the search. If every board fails, the result is the same
      // empty one as when no card fits.
      continue;
    }
    for (const keldra::Card& card : *cards) {
      if (loop.IsCardBlocked(card.id)) continue;
      if (hasParkedLabel(card.labels)) continue;
      if (card.column_type.empty()) continue;
      if (requirePR && extractPRURL(card.description).empty()) continue;
      if (runnerTakesPart(card, guard, agentID, userID)) continue;
      // Every include label must be present, but a single exclude label is enough to drop the
      // card. With empty lists the first test passes and the second drops nothing.
      if (!std::ranges::all_of(include, [&](const auto& l) { return contains(card.labels, l); })) {
        continue;
      }
      if (std::ranges::any_of(exclude, [&](const auto& l) { return contains(card.labels, l); })) {
        continue;
      }
      DiscoverResult r = cardInHand(card, board);
      withPR(r, card);
      if (!requireRepo) {
        // A card taken without a repository must not carry a branch name either, so the field's
        // starting value is removed.
        r.DefaultBranch.clear();
        return r;
      }
      auto repos = client.ListGitRepos(ctx, ws, board);
      // Tested before chooseRepo, which also gives nullopt for an empty list. A failed listing
      // would otherwise get the card labelled as having a wrong slug.
      if (!repos || repos->empty()) continue;
      auto choice = chooseRepo(card, *repos);
      if (!choice) {
        markSlugUnresolved(ctx, client, ws, board, card, config_.role);
        continue;
      }
      withRepo(r, *choice->repo, choice->slug, RepoFields::Full);
      return r;
    }
  }
  return DiscoverResult{};
}

base::Result<DiscoverResult> DataDrivenStrategy::discoverUnassignedOrRework(
    const base::Context& ctx, Loop& loop, const std::string& label, bool depsDone) const {
  auto boards = boardsToSearch(ctx, loop);
  if (!boards) return base::fail(boards.error());
  const keldra::Client& client = loop.Client();
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  const std::string agentID = agentIDOf(loop);
  // Both searches below use this one test, so rework cards obey the cooldown and the parked labels
  // just as new cards do.
  auto takeable = [&](const keldra::Card& c) {
    return !loop.IsCardBlocked(c.id) && !hasParkedLabel(c.labels);
  };

  // The agent's own cards back from review come before new work.
  if (!agentID.empty()) {
    // This pass covers all boards before the search for new cards begins, so rework on the last
    // board still comes before new work on the first.
    for (const std::string& board : *boards) {
      auto cards = client.SearchCards(ctx, ws, board,
                                      {.AssigneeID = agentID,
                                       .ColumnType = "active",
                                       .Label = label,
                                       .Limit = 10,
                                       .AllDependenciesDone = depsDone});
      if (!cards) {
        log::warn("discover: rework search failed",
                  {{"board_id", board}, {"error", cards.error()}});
        continue;
      }
      BoardRepos repos(ctx, client, ws, board);
      for (const keldra::Card& card : *cards) {
        // The order matters: repositories are listed only once a takeable card turns up, and an
        // empty list skips the card before chooseRepo can make it look like a wrong slug.
        if (!takeable(card) || repos.get().empty()) continue;
        auto choice = chooseRepo(card, repos.get());
        if (!choice) {
          markSlugUnresolved(ctx, client, ws, board, card, config_.role);
          continue;
        }
        DiscoverResult r = cardInHand(card, board);
        withPR(r, card);
        withRepo(r, *choice->repo, choice->slug, RepoFields::Full);
        // The query asked for cards assigned to this agent, so the card is both returning work and
        // already held.
        r.Rework = true;
        r.Held = true;
        return r;
      }
    }
  }

  // Board order outranks priority: a "low" card on the first board is taken before an "urgent" one
  // on the second, because sorting happens within one board.
  for (const std::string& board : *boards) {
    auto cards = client.SearchCards(ctx, ws, board,
                                    {.ExcludeColumnType = "done",
                                     .HasAssignee = false,
                                     .Label = label,
                                     .Limit = 50,
                                     .AllDependenciesDone = depsDone});
    if (!cards) {
      log::warn("discover: new card search failed",
                {{"board_id", board}, {"error", cards.error()}});
      continue;
    }
    // The pointers refer to elements of the search result, so sorting moves no cards, but the
    // result must outlive this list.
    std::vector<const keldra::Card*> candidates;
    for (const keldra::Card& card : *cards) {
      if (takeable(card)) candidates.push_back(&card);
    }
    // Highest priority first; the platform's order decides a tie.
    std::ranges::stable_sort(candidates, std::greater<>{},
                             [](const keldra::Card* c) { return priorityRank(c->priority); });
    if (candidates.empty()) continue;
    BoardRepos repos(ctx, client, ws, board);
    // With no repositories, or a failed listing, the whole board is skipped and none of its cards
    // is labelled.
    if (repos.get().empty()) continue;
    for (const keldra::Card* card : candidates) {
      auto choice = chooseRepo(*card, repos.get());
      if (!choice) {
        markSlugUnresolved(ctx, client, ws, board, *card, config_.role);
        continue;
      }
      DiscoverResult r = cardInHand(*card, board);
      // The pull request fields are not filled for new work, and only the repository's location is
      // copied.
      withRepo(r, *choice->repo, choice->slug, RepoFields::Location);
      return r;
    }
  }
  return DiscoverResult{};
}

std::vector<DiscoverResult> cardsAwaitingApproval(const base::Context& ctx, Loop& loop) {
  std::vector<DiscoverResult> out;
  auto boards = boardsToSearch(ctx, loop);
  if (!boards) {
    log::warn("parked approvals: cannot list boards", {{"error", boards.error()}});
    return out;
  }
  const keldra::Client& client = loop.Client();
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  for (const std::string& board : *boards) {
    // Neither the parked labels nor the cooldown is checked here, since the label searched for is
    // itself a parked one.
    auto cards = client.SearchCards(ctx, ws, board, {.Label = "awaiting-approval", .Limit = 50});
    if (!cards) {
      log::warn("parked approvals: search failed", {{"board_id", board}, {"error", cards.error()}});
      continue;
    }
    BoardRepos repos(ctx, client, ws, board);
    for (const keldra::Card& card : *cards) {
      DiscoverResult r = cardInHand(card, board);
      r.Labels = card.labels;
      withPR(r, card);
      // A card without a usable repository is still returned, with its repository fields unfilled,
      // so a caller must not count on having a URL.
      if (auto choice = chooseRepo(card, repos.get())) {
        withRepo(r, *choice->repo, choice->slug, RepoFields::Full);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace harbinet::workloop
