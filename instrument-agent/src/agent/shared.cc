#include "agent/shared.h"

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
  return hold_quota;
}

}  // namespace vi
