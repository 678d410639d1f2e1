// pending-enrolment.json, which anything with access to the data folder may
// have written: read as a code and a server, or refused with a position; what
// is read writes back as a text that reads the same.
#include "fuzz_util.h"
#include "settings/pending_enrolment.h"

using namespace vi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<PendingEnrolment> pending = parse_pending_enrolment(text);
  if (!pending) {
    fuzz::check_positioned(pending.error().message(), text);
    return 0;
  }
  const std::string written = pending_enrolment_text(*pending);
  Result<PendingEnrolment> again = parse_pending_enrolment(written);
  FUZZ_CHECK_MSG(again.has_value(), written);
  FUZZ_CHECK_MSG(again->code == pending->code && again->server == pending->server, written);
  return 0;
}
