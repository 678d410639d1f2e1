/*
 * Maps a hold reason to its wait, and ties queue-store errors to the live last error: showing one
 * remembers its source and its cut text, and a later clear by that same source takes the text back
 * only if nothing replaced it since.
 */
#include "agent/shared.h"

#include "api/normalize.h"

namespace vi {

std::chrono::nanoseconds AgentTimings::hold_wait(HoldReason reason) const {
  switch (reason) {
    case HoldReason::Quota:
      return hold_quota;
    case HoldReason::PausedByOwner:
      return hold_paused;
    case HoldReason::TargetGone:
      return hold_target_gone;
    case HoldReason::Disabled:
      return hold_disabled;
    case HoldReason::AccountDeletion:
      return hold_account_deletion;
    case HoldReason::OwnerNotAllowed:
      return hold_owner_not_allowed;
  }
  // Reached only for a value outside the six named reasons; such a value waits as long as a quota
  // hold.
  return hold_quota;
}

void AgentShared::show_store_error(StoreErrorSource source, const Error& error) {
  std::string text = truncate_message(error.message());
  std::lock_guard lock(status_mutex);
  status.last_error = text;
  shown_store_error_.emplace(source, std::move(text));
}

void AgentShared::clear_store_error(StoreErrorSource source) {
  std::lock_guard lock(status_mutex);
  if (!shown_store_error_ || shown_store_error_->first != source) return;
  if (status.last_error == shown_store_error_->second) status.last_error.reset();
  shown_store_error_.reset();
}

}  // namespace vi
