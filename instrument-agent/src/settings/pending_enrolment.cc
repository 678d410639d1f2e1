#include "settings/pending_enrolment.h"

#include "api/normalize.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/held_folder.h"
#include "platform/trust.h"

namespace vi {

const json::Record<PendingEnrolment>& pending_enrolment_record() {
  static const json::Record<PendingEnrolment> r{"struct PendingEnrolment",
                                                {
                                                    json::required("code", &PendingEnrolment::code),
                                                    json::required("server", &PendingEnrolment::server),
                                                }};
  return r;
}

std::string damaged_pending_advice(const std::filesystem::path& file) {
  return path_to_text(file) +
         " is damaged: remove it, then run `vestrana-instrument enroll <code>` with a code from Settings > Instruments";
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

Result<std::optional<PendingEnrolment>> read_pending_enrolment(const std::filesystem::path& data_dir,
                                                               const platform::TrustedAccounts& trusted) {
  const std::filesystem::path path = pending_enrolment_path(data_dir);
  Result<std::string> text = platform::read_trusted_file(path, trusted);
  if (!text) {
    if (platform::is_not_found(text.error())) return std::nullopt;
    if (text.error().find<platform::UntrustedPath>() != nullptr) return fail(std::move(text.error()));
    return fail(text.error().context("read " + path_to_text(path)));
  }
  Result<PendingEnrolment> pending = parse_pending_enrolment(*text);
  // One message, so that the log line of a failed exchange, which shows the
  // message alone, says which file to mend and where.
  if (!pending) {
    return fail(Error::with_payload(path_to_text(path) + " is not a valid pending enrolment: " + pending.error().chain(),
                                    DamagedPendingEnrolment()));
  }
  return std::optional<PendingEnrolment>(std::move(*pending));
}

}  // namespace vi
