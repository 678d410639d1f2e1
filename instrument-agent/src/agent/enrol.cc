#include "agent/enrol.h"

#include <cstdint>
#include <optional>
#include <string>

#include "api/calls.h"
#include "api/normalize.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/fs.h"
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

// Room for config.json as the exchange rewrites it: the file as it is, with
// the server's address and the instrument's settings replaced, which take
// well under this much more.
constexpr std::uint64_t kSettingsGrowth = 8 * 1024;

Result<platform::SpaceReserve> reserve_settings_space(const std::filesystem::path& settings_file) {
  std::uint64_t now = 0;
  if (Result<std::optional<platform::FileInfo>> info = platform::file_info(settings_file); info && *info) {
    now = (*info)->size;
  }
  return reserve_space(settings_file, now + kSettingsGrowth, /*owner_only=*/false);
}

}  // namespace

Result<InstrumentConfig> enrol(const std::filesystem::path& data_dir, std::string_view server, std::string_view code,
                               const EnrolTimeouts& timeouts) {
  VI_TRY(ensure_data_dirs(data_dir));
  VI_ASSIGN(client, build_http_client(timeouts.connect));
  const std::string normalised = normalize_server(server);
  VI_TRY(check_server(normalised));
  // The server spends the code when it answers: a token that could not be
  // kept then would be lost with it. So whatever storing the answer needs is
  // made sure of beforehand, the disk space included.
  VI_ASSIGN(token_room, reserve_token_space(data_dir));
  const std::filesystem::path settings_file = config_path(data_dir);
  VI_ASSIGN(settings_room, reserve_settings_space(settings_file));

  ApiResult<Enrolled> answer = enroll_instrument(*client, normalised, code, machine_name(), timeouts.api);
  if (!answer) return fail(answer.error().to_error());

  VI_TRY(write_token(token_path(data_dir), answer->token, std::move(token_room)));
  VI_ASSIGN(settings, load_config(settings_file));
  settings.server = normalised;
  settings.instrument = answer->instrument;
  VI_TRY(validate_config(settings));
  VI_ASSIGN(text, config_text(settings));
  VI_TRY(write_from_reserve(std::move(settings_room), settings_file, text));
  return std::move(answer->instrument);
}

Result<bool> enrol_pending(const std::filesystem::path& data_dir, const EnrolTimeouts& timeouts) {
  const std::filesystem::path path = pending_enrolment_path(data_dir);
  Result<std::string> text = platform::read_file(path);
  if (!text) {
    if (platform::is_not_found(text.error())) return false;
    return fail(text.error().context("read " + path_to_text(path)));
  }
  VI_ASSIGN(pending, parse_pending_enrolment(*text));

  Result<InstrumentConfig> enrolled = enrol(data_dir, pending.server, pending.code, timeouts);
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
