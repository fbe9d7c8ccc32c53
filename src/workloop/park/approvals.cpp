// Parked approvals: the registry of cards that wait for a human's decision on the platform,
// the poll that brings decided ones back, the warning an undecided approval leaves on its
// execution, and the blocking of a rejected card.
#include "workloop/park/approvals.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "health/collector.h"
#include "workloop/agent/sessions.h"
#include "workloop/claim/discovery.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"

namespace harbinet::workloop {

namespace {

// It is also the gap between repeated warnings, since maybeWarnParkedApproval measures from the
// last warning once there is one.
constexpr base::Duration kDefaultApprovalMaxWait = std::chrono::hours(1);

// Zero or a negative value counts as not configured. Used as it is, it would let every poll cycle
// warn again at once.
base::Duration approvalMaxWait(const config::Config& cfg) {
  const base::Duration d = cfg.WorkLoop.ApprovalMaxWait;
  return d > base::Duration::zero() ? d : kDefaultApprovalMaxWait;
}

}  // namespace

namespace {

// The approval a parking note names: "... raised approval `ID` and ...".
std::string approvalIDInNote(std::string_view content) {
  // parkForApproval writes this text into its note. Both must change together, or
  // restoreParkedApprovals finds no ID in the note.
  constexpr std::string_view kMarker = "raised approval `";
  const size_t at = content.find(kMarker);
  if (at == std::string_view::npos) return "";
  const size_t start = at + kMarker.size();
  const size_t end = content.find('`', start);
  // An ID without its closing backquote counts as no ID, so a note that was cut short does not
  // yield half of one.
  return end == std::string_view::npos ? "" : std::string(content.substr(start, end - start));
}

// What the note says needs approving: its "## What needs approving" section.
std::string approvalSummaryInNote(std::string_view content) {
  // The heading as withSection lays it out. For an empty summary withSection writes no heading,
  // and the result here is empty too. The section ends the note, so everything after the heading
  // is the summary.
  constexpr std::string_view kHeading = "## What needs approving\n\n";
  const size_t at = content.find(kHeading);
  return at == std::string_view::npos ? "" : std::string(content.substr(at + kHeading.size()));
}

}  // namespace

// Rebuilds registry entries from the cards that cardsAwaitingApproval returns and the parking note
// on each. A card that cannot be restored is logged and left out of the registry, so a later call
// tries it again.
void Loop::restoreParkedApprovals(const base::Context& ctx) {
  // The stage that parks cards for approval is the one they come back to.
  std::shared_ptr<const DataDrivenStrategy> parker;
  for (const auto& [role, strategy] : ownedStrategies_) {
    auto dd = std::dynamic_pointer_cast<const DataDrivenStrategy>(strategy);
    // The first owned stage that may ask for approval takes all restored cards. Without such a
    // stage nothing is restored.
    if (dd && dd->config().llm.enabled && dd->config().llm.approval_enabled) {
      parker = std::move(dd);
      break;
    }
  }
  if (!parker) return;
  const std::string& ws = cfg_.Keldra.WorkspaceSlug;
  for (DiscoverResult& card : cardsAwaitingApproval(ctx, *this)) {
    {
      // A registered card is skipped because parkApproval would replace its entry and lose the
      // execution ID, parking time and last warning time. The lock ends with this block, before
      // the platform is called.
      std::lock_guard lock(parkedApprovalsMu_);
      if (parkedApprovals_.contains(card.CardID)) continue;
    }
    auto notes = client_->GetCardReviewNotes(ctx, ws, card.BoardID, card.CardID);
    if (!notes) {
      log::warn("parked approvals: cannot read the card's notes; it stays parked for a human",
                {{"card_id", card.CardID}, {"error", notes.error()}});
      continue;
    }
    if (card.GitRepoURL.empty()) {
      log::warn("parked approvals: the card's repository cannot be found; it stays parked",
                {{"card_id", card.CardID}});
      continue;
    }
    std::string approvalID, summary;
    for (const keldra::ReviewNote& n : *notes) {  // the latest park counts
      if (n.title != "Card parked awaiting human approval") continue;
      // ID and summary are set together, so both come from the same note. A note without a
      // readable ID leaves the pair found before it in place.
      if (std::string id = approvalIDInNote(n.content); !id.empty()) {
        approvalID = std::move(id);
        summary = approvalSummaryInNote(n.content);
      }
    }
    if (approvalID.empty()) {
      log::warn("parked approvals: no parking note names the approval; card stays parked",
                {{"card_id", card.CardID}});
      continue;
    }
    log::info("parked approval restored from the card's label and note",
              {{"card_id", card.CardID}, {"approval_id", approvalID}});
    // Copied out because the card itself is moved into the entry below.
    const std::string cardID = card.CardID;
    // The wait starts again at the time of restoring, and the execution ID is left empty, so
    // recordApprovalPollWarning posts nothing for this entry.
    parkApproval(parkedApproval{
        .ApprovalID = std::move(approvalID),
        .CardID = cardID,
        .Role = parker->Name(),
        .ExecutionID = "",
        .Summary = std::move(summary),
        .SessionID = sessions_ ? sessions_->Get(AgentID(), cardID, "implement") : std::string(),
        .Card = std::move(card),
        .Strategy = parker,
        .ParkedAt = clock_.now(),
        .LastWarnAt = {}});
  }
}

// There is one entry per card: parking a card again replaces the old entry, warning time included.
void Loop::parkApproval(parkedApproval entry) {
  auto shared = std::make_shared<parkedApproval>(std::move(entry));
  std::lock_guard lock(parkedApprovalsMu_);
  // std::move is only a cast. The assignment empties the pointer after shared->CardID has been
  // read for the key.
  parkedApprovals_[shared->CardID] = std::move(shared);
}

void Loop::unparkApproval(const std::string& cardID) {
  std::lock_guard lock(parkedApprovalsMu_);
  parkedApprovals_.erase(cardID);
}

// Copies the entries, so that resumeDecidedApprovals can call the platform without holding the
// lock and unpark cards while it walks the list.
std::vector<parkedApproval> Loop::parkedApprovalSnapshot() const {
  std::lock_guard lock(parkedApprovalsMu_);
  std::vector<parkedApproval> out;
  out.reserve(parkedApprovals_.size());
  for (const auto& [card, entry] : parkedApprovals_) out.push_back(*entry);
  return out;
}

void Loop::maybeWarnParkedApproval(const base::Context& ctx, const parkedApproval& entry) {
  const base::SystemTime now = clock_.now();
  base::SystemTime parkedAt;
  {
    // The caller's entry is a copy from the snapshot. The times are read and written on the live
    // entry, and a card unparked in the meantime gets no warning.
    std::lock_guard lock(parkedApprovalsMu_);
    auto it = parkedApprovals_.find(entry.CardID);
    if (it == parkedApprovals_.end()) return;
    parkedApproval& live = *it->second;
    // With a wait of one hour, a card parked at 10:00 is first warned about at the first poll from
    // 11:00 on. If that poll runs at 11:05, the next warning is due from 12:05.
    const base::SystemTime since =
        live.LastWarnAt == base::SystemTime{} ? live.ParkedAt : live.LastWarnAt;
    if (now - since < approvalMaxWait(cfg_)) return;
    // Set before the warning is posted, so a failed post is not tried again until another full
    // wait has passed.
    live.LastWarnAt = now;
    parkedAt = live.ParkedAt;
  }
  // Counted from the parking time, not from the last warning, so the reported wait grows with each
  // warning.
  const auto waited = std::chrono::round<std::chrono::seconds>(now - parkedAt);
  recordApprovalPollWarning(ctx, *this, entry.Card, entry.ExecutionID, entry.ApprovalID, waited);
}

void Loop::resumeDecidedApprovals(const base::Context& ctx) {
  for (const parkedApproval& entry : parkedApprovalSnapshot()) {
    if (ctx.done()) return;
    // A failed check leaves the entry registered, and the next poll cycle asks again.
    auto approval = client_->GetApprovalStatus(ctx, cfg_.Keldra.WorkspaceSlug, entry.ApprovalID);
    if (!approval) {
      log::warn("parked approval status check failed; card stays parked",
                {{"card_id", entry.CardID},
                 {"approval_id", entry.ApprovalID},
                 {"error", approval.error()}});
      continue;
    }
    const std::string& status = approval->status;
    if (status == "approved" || status == "auto_approved" || status == "rejected") {
      // Removed before the decision is acted on, so that no later cycle handles it twice. Removing
      // it afterwards would also drop an entry that the resume had registered anew for the same
      // card.
      unparkApproval(entry.CardID);
      std::shared_ptr<const DataDrivenStrategy> strategy = entry.Strategy;
      // The strategy the role has now is preferred. The one stored at parking is used when the
      // role is gone or is no longer data-driven.
      if (auto it = ownedStrategies_.find(entry.Role); it != ownedStrategies_.end()) {
        if (auto dd = std::dynamic_pointer_cast<const DataDrivenStrategy>(it->second)) {
          strategy = std::move(dd);
        }
      }
      if (status == "rejected") {
        rejectDecidedApproval(*this, entry, *approval);
        continue;
      }
      if (!strategy) {
        log::error("no strategy available to resume approved card — card stays labeled for a human",
                   {{"card_id", entry.CardID}, {"role", entry.Role}});
        continue;
      }
      if (auto st = strategy->resumeApprovedCard(ctx, *this, entry, *approval); !st) {
        log::error("resuming approved card failed",
                   {{"card_id", entry.CardID}, {"error", st.error()}});
      }
      continue;
    }
    // An expired approval stays registered and falls through to the warning below, as a pending
    // one does.
    if (status == "expired") {
      log::warn("parked approval expired — keeping card parked for a human re-decision or unpark",
                {{"card_id", entry.CardID}, {"approval_id", entry.ApprovalID}});
    }
    maybeWarnParkedApproval(ctx, entry);
  }
}

void rejectDecidedApproval(Loop& loop, const parkedApproval& entry,
                           const keldra::ApprovalStatus& approval) {
  const std::string reason = approval.decision_reason.value_or("");
  log::warn("approval rejected — blocking parked card",
            {{"card_id", entry.CardID}, {"approval_id", entry.ApprovalID}, {"reason", reason}});
  // Failures are recorded until the count reaches the rework limit. With a limit of 3 and one
  // failure so far, two more are added; a count already at the limit stays as it is.
  const int64_t threshold = loop.WorkspaceConfig().max_rework_attempts;
  while (loop.CardFailureCount(entry.CardID) < threshold) loop.RecordCardFailure(entry.CardID);
  const DiscoverResult& card = entry.Card;
  // This deadline covers the label calls and the note. It starts from the background context, so
  // it does not depend on the poll's own context; moveCardToBlocked sets a separate deadline.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
  removeLabel(ctx, loop, card, "awaiting-approval");
  if (auto st = addCardLabel(ctx, loop, card.BoardID, card.CardID, "blocked"); !st) {
    log::warn("approval rejection: failed to label the card blocked",
              {{"card_id", card.CardID}, {"error", st.error()}});
  }
  moveCardToBlocked(
      loop, card, "approval rejection: no blocked column to move to (label alone parks the card)");
  std::string body = fmt::format(
      "**Approval rejected — card blocked.** A human rejected approval `{}`; the card is parked "
      "for human follow-up.",
      entry.ApprovalID);
  if (!reason.empty()) body += "\n\n## Rejection reason\n\n" + reason;
  auto noted = loop.Client().CreateNote(ctx, loop.Config().Keldra.WorkspaceSlug, card.BoardID,
                                        {.card_id = card.CardID,
                                         .kind = "system",
                                         .title = "Approval rejected — card blocked",
                                         .content = body});
  if (!noted) {
    log::warn("approval rejection: failed to write note",
              {{"error", noted.error()}, {"card_id", card.CardID}});
  }
}

void recordApprovalPollWarning(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                               const std::string& executionID, const std::string& approvalID,
                               base::Duration waited) {
  const std::string agent = loop.AgentID();
  // The warning is attached to an execution, so without an agent or an execution ID there is
  // nothing to post it to.
  if (agent.empty() || executionID.empty()) return;
  const std::string message = fmt::format(
      "approval {} still pending after {}; card remains parked awaiting a human decision",
      approvalID, base::format_duration(waited));
  auto st = loop.Client().PostExecutionWarning(ctx, agent, executionID, "approval_poll_deadline",
                                               message, card.CardID);
  if (!st) {
    log::warn("posting approval-poll warning failed",
              {{"error", st.error()}, {"card_id", card.CardID}, {"approval_id", approvalID}});
  }
}

}  // namespace harbinet::workloop
