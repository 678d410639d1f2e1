#include "agent/enrol.h"

#include <algorithm>

#include <cstdint>
#include <optional>
#include <string>

#include "api/calls.h"
#include "api/normalize.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/reserve.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/reserve.h"
#include "settings/token.h"

namespace vi {
namespace {

// The server address rule of the settings, applied before anything is sent.
Result<void> check_server(const std::string& server) {
  AgentConfig probe;
  probe.server = server;
  return validate_config(probe);
}

// Room for the instrument's settings that the server sends, beyond the
// settings file as the exchange will write it otherwise; longer settings
// take more of the disk when they are written.
constexpr std::uint64_t kInstrumentRoom = 64 * 1024;

// What a failure to store the answer says: the server has spent the code.
Error code_spent(const Error& cause) {
  return cause.context("the enrolment code was used, but the token could not be stored (a new code is needed)");
}

// Why the token that the server gave cannot be used, or none. The token is
// stored as token.bin keeps it (trimmed) and sent in the Authorization
// header of every later call: one that no request can carry would leave the
// instrument enrolled and every call failing.
std::optional<std::string> unusable_token(std::string_view token) {
  const std::string_view kept = trim(token);
  if (kept.empty()) return "it is empty";
  if (!platform::header_is_sendable({"Authorization", "Bearer " + std::string(kept)})) {
    return "it holds a control character, which no request header can carry";
  }
  // A header carries bytes, not characters: a space or a byte beyond ASCII
  // in the token may be read otherwise by the server, which then refuses
  // every call as if the token were revoked.
  if (std::ranges::any_of(kept, [](char c) { return c <= ' ' || static_cast<unsigned char>(c) > '~'; })) {
    return "it holds a space or a character beyond visible ASCII, which the server may not read as it was sent";
  }
  return std::nullopt;
}

// True when `stored` wrote its file: it succeeded, or failed only after the
// new content was in place (the data folder not flushed after the rename,
// say), which is said in the log. The file is then there to use; the code
// was not spent for nothing.
bool in_place(const Result<void>& stored) {
  if (stored) return true;
  if (!platform::is_new_content_in_place(stored.error())) return false;
  log::warn(log::kAgent, "the enrolment is stored; " + stored.error().chain());
  return true;
}

// Puts token.bin back as it was before the exchange (`before`: its bytes, or
// none when it could not be read or was not there), so that the new token is
// never left beside settings that name another server. True when done.
bool put_back_token(const std::filesystem::path& token_file, const Result<std::string>& before) {
  if (before && platform::write_atomic(token_file, *before)) return true;
  Result<void> removed = platform::remove_file(token_file);
  return removed || platform::is_not_found(removed.error());
}

}  // namespace

Result<void> check_enrolment_code(std::string_view code) {
  if (trim(code).empty()) return fail("the enrolment code is empty");
  return {};
}

void remove_abandoned_enrolment_reserves(const std::filesystem::path& data_dir) {
  remove_abandoned_reserves(token_path(data_dir));
  remove_abandoned_reserves(config_path(data_dir));
}

Result<InstrumentConfig> enrol(const std::filesystem::path& data_dir, std::string_view server, std::string_view code,
                               const EnrolTimeouts& timeouts, const platform::TrustedAccounts* trusted) {
  VI_TRY(check_enrolment_code(code));
  // Before the code is spent: a folder that the agent would refuse is no
  // place for the token it buys.
  VI_TRY(trusted != nullptr ? ensure_data_dirs(data_dir, *trusted) : ensure_data_dirs(data_dir));
  VI_ASSIGN(client, build_http_client(timeouts.connect));
  const std::string normalised = normalize_server(server);
  VI_TRY(check_server(normalised));

  // The server spends the code when it answers: whatever storing the answer
  // needs is made sure of beforehand. First the settings as the save after
  // the exchange writes them: loaded, validated and written out as text.
  const std::filesystem::path settings_file = config_path(data_dir);
  const std::filesystem::path token_file = token_path(data_dir);
  VI_ASSIGN(settings, trusted != nullptr ? load_config(settings_file, *trusted) : load_config(settings_file));
  settings.server = normalised;
  VI_TRY(validate_config(settings));
  VI_ASSIGN(settings_now, config_text(settings));

  // Then both files' replacement, and room for them on the disk (less what
  // killed exchanges left there).
  remove_abandoned_enrolment_reserves(data_dir);
  VI_ASSIGN(token_room, reserve_token_space(data_dir));
  VI_ASSIGN(settings_room, reserve_space(settings_file, settings_now.size() + kInstrumentRoom));
  const Result<std::string> token_before = platform::read_file(token_file);

  ApiResult<Enrolled> answer = enroll_instrument(*client, normalised, code, machine_name(), timeouts.api);
  if (!answer) return fail(answer.error().to_error());
  if (std::optional<std::string> why = unusable_token(answer->token)) {
    return fail("the server gave a token that cannot be used: " + *why +
                "; the enrolment code was used, so a new code is needed");
  }

  if (Result<void> stored = write_token(token_file, answer->token, std::move(token_room)); !in_place(stored)) {
    return fail(code_spent(stored.error()));
  }
  settings.instrument = answer->instrument;
  Result<std::string> text = config_text(settings);
  Result<void> saved = text ? write_from_reserve(std::move(settings_room), settings_file, *text)
                            : Result<void>(fail(text.error()));
  if (!in_place(saved)) {
    if (put_back_token(token_file, token_before)) return fail(code_spent(saved.error()));
    return fail(saved.error().context("the enrolment code was used and the token stored, but " +
                                      path_to_text(settings_file) + " could not be updated and names the server " +
                                      "it named before"));
  }
  return std::move(answer->instrument);
}

Result<bool> enrol_pending(const std::filesystem::path& data_dir, const EnrolTimeouts& timeouts,
                           const platform::TrustedAccounts& trusted) {
  const std::filesystem::path path = pending_enrolment_path(data_dir);
  VI_ASSIGN(read, read_pending_enrolment(data_dir, trusted));
  if (!read) return false;
  const PendingEnrolment& pending = *read;

  Result<InstrumentConfig> enrolled = enrol(data_dir, pending.server, pending.code, timeouts, &trusted);
  if (!enrolled) {
    // Only a refused code is final; anything else may pass next time.
    const ApiError* api = enrolled.error().find<ApiError>();
    if (api != nullptr && api->is(ApiError::Kind::BadCode)) {
      ignore_error(platform::remove_file(path), "best effort: a refused code is refused again, and removed then");
    }
    return fail(enrolled.error());
  }
  ignore_error(platform::remove_file(path),
               "best effort: the token is saved; the spent code is refused next time, and removed then");
  log::info(log::kAgent, "enrolled with the pending code", {log::text("name", enrolled->name.value_or("-"))});
  return true;
}

}  // namespace vi
