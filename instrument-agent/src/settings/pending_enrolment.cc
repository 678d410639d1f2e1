#include "settings/pending_enrolment.h"

#include "api/normalize.h"
#include "base/text.h"
#include "platform/fs.h"

namespace vi {

const json::Record<PendingEnrolment>& pending_enrolment_record() {
  static const json::Record<PendingEnrolment> r{"struct PendingEnrolment",
                                                {
                                                    json::required("code", &PendingEnrolment::code),
                                                    json::required("server", &PendingEnrolment::server),
                                                }};
  return r;
}

std::filesystem::path pending_enrolment_path(const std::filesystem::path& data_dir) {
  return data_dir / "pending-enrolment.json";
}

std::string pending_enrolment_text(const PendingEnrolment& pending) {
  json::OrderedValue out = json::OrderedValue::object();
  out["code"] = pending.code;
  out["server"] = pending.server;
  return json::dump_compact(out);
}

Result<void> save_pending_enrolment(const std::filesystem::path& data_dir, std::string_view server,
                                    std::string_view code) {
  PendingEnrolment pending{std::string(trim(code)), normalize_server(server)};
  std::filesystem::path path = pending_enrolment_path(data_dir);
  if (Result<void> written = platform::write_atomic(path, pending_enrolment_text(pending)); !written) {
    return fail(written.error().context("write " + path_to_text(path)));
  }
  return {};
}

Result<PendingEnrolment> parse_pending_enrolment(std::string_view text) {
  return json::parse(text, pending_enrolment_record());
}

}  // namespace vi
