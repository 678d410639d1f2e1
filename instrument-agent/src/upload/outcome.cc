#include "upload/outcome.h"

// GCC 12 reports a moved std::variant of strings inside std::expected as
// maybe used uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vi {

UploadOutcome outcome_from_error(const ApiError& error) {
  const std::string& msg = error.message();
  switch (error.kind()) {
    case ApiError::Kind::Unauthorized:
      return outcome::TokenRejected{msg};
    case ApiError::Kind::Refused:
    case ApiError::Kind::BadCode:
      return outcome::Rejected{msg};
    case ApiError::Kind::Hold:
      return outcome::OnHold{error.reason(), msg};
    case ApiError::Kind::HashMismatch:
      return outcome::Changed{msg};
    case ApiError::Kind::UploadGone:
      return outcome::RetryLater{msg, std::nullopt};
    case ApiError::Kind::Transient:
      return outcome::RetryLater{msg, error.after()};
  }
  return outcome::RetryLater{msg, std::nullopt};
}

}  // namespace vi
