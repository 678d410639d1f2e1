#include "settings/pending_enrolment.h"

#include "api/normalize.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/held_folder.h"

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

namespace {

template <class Write>
Result<void> save_pending_with(const std::filesystem::path& path, std::string_view server, std::string_view code,
                               Write write) {
  PendingEnrolment pending{std::string(trim(code)), normalize_server(server)};
  if (Result<void> written = write(pending_enrolment_text(pending)); !written) {
    return fail(written.error().context("write " + path_to_text(path)));
  }
  return {};
}

}  // namespace

Result<void> save_pending_enrolment(const std::filesystem::path& data_dir, std::string_view server,
                                    std::string_view code) {
  const std::filesystem::path path = pending_enrolment_path(data_dir);
  return save_pending_with(path, server, code,
                           [&](std::string_view text) { return platform::write_atomic(path, text); });
}

Result<void> save_pending_enrolment_in(const platform::HeldFolder& data_dir, std::string_view server,
                                       std::string_view code) {
  const std::filesystem::path name = pending_enrolment_path({});
  return save_pending_with(pending_enrolment_path(data_dir.path()), server, code,
                           [&](std::string_view text) { return platform::write_atomic_in(data_dir, name, text); });
}

Result<PendingEnrolment> parse_pending_enrolment(std::string_view text) {
  return json::parse(text, pending_enrolment_record());
}

}  // namespace vi
