#include "settings/data_dir.h"

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os_words.h"

namespace vi {
namespace {

template <class S>
S widen(const char* ascii) {
  S out;
  for (const char* p = ascii; *p != '\0'; ++p) out.push_back(static_cast<typename S::value_type>(*p));
  return out;
}

template <class S>
bool is_bare_drive(const S& s) {
  using C = typename S::value_type;
  if (s.size() != 2 || s[1] != C(':')) return false;
  C c = s[0];
  return (c >= C('A') && c <= C('Z')) || (c >= C('a') && c <= C('z'));
}

}  // namespace

template <class S>
S windows_join(const S& base, const S& component) {
  using C = typename S::value_type;
  S out = base;
  bool separated = base.empty() || base.back() == C('\\') || base.back() == C('/') || is_bare_drive(base);
  if (!separated) out.push_back(C('\\'));
  out += component;
  return out;
}

template <class S>
S data_dir_from_env(platform::PathStyle style, const std::optional<S>& instrument_dir,
                    const std::optional<S>& program_data) {
  if (instrument_dir && !instrument_dir->empty()) return *instrument_dir;
  if (style == platform::PathStyle::Posix) return widen<S>("/var/lib/vestrana-instrument");
  S base = program_data ? *program_data : widen<S>("C:\\ProgramData");
  return windows_join(windows_join(base, widen<S>("Vestrana")), widen<S>("Instrument"));
}

template std::string windows_join(const std::string&, const std::string&);
template std::wstring windows_join(const std::wstring&, const std::wstring&);
template std::string data_dir_from_env(platform::PathStyle, const std::optional<std::string>&,
                                       const std::optional<std::string>&);
template std::wstring data_dir_from_env(platform::PathStyle, const std::optional<std::wstring>&,
                                        const std::optional<std::wstring>&);

std::filesystem::path default_data_dir() {
  return std::filesystem::path(data_dir_from_env(platform::native_path_style(),
                                                 platform::env_native("VESTRANA_INSTRUMENT_DIR"),
                                                 platform::env_native("ProgramData")));
}

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return data_dir / "config.json"; }

std::filesystem::path queue_path(const std::filesystem::path& data_dir) { return data_dir / "queue.sqlite"; }

std::filesystem::path logs_path(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

namespace {

// "create {folder}: {cause}", with the way on when the account may not.
Error create_error(const std::filesystem::path& folder, const Error& cause) {
  Error error = cause.context("create " + path_to_text(folder));
  // The default folder is the system's (/var/lib on Linux): an ordinary
  // user who tries `run` or `enroll` there must learn the way on, which
  // the system's "Permission denied" does not tell.
  if (platform::is_access_denied(cause)) {
    return Error(error.chain() + "; " + std::string(platform::data_folder_denied_hint(platform::host_words())));
  }
  return error;
}

// Makes `folder` as `made` says. The system's message alone ("File exists")
// does not say which path was in the way.
Result<void> create_folder(const std::filesystem::path& folder, platform::NewFolder made) {
  if (auto created = platform::create_directories(folder, made); !created) {
    return fail(create_error(folder, created.error()));
  }
  return {};
}

}  // namespace

Result<void> ensure_data_dirs(const std::filesystem::path& data_dir) {
  VI_TRY(create_folder(data_dir, platform::NewFolder::Private));
  return create_folder(logs_path(data_dir), platform::NewFolder::PrivateInside);
}

Result<void> ensure_data_dirs(const std::filesystem::path& data_dir, const platform::TrustedAccounts& trusted) {
  VI_TRY(create_folder(data_dir, platform::NewFolder::Private));
  Result<std::optional<platform::Outsider>> outsider = platform::folder_outsider(data_dir, trusted, platform::Judged::WayFolder);
  if (!outsider) return fail(outsider.error().context("examine " + path_to_text(data_dir)));
  if (*outsider) {
    std::string message = "data folder " + path_to_text(data_dir) + " " + platform::outsider_words(**outsider);
    return fail(Error::with_payload(std::move(message), platform::UntrustedPath(std::move(**outsider))));
  }
  return create_folder(logs_path(data_dir), platform::NewFolder::PrivateInside);
}

Result<platform::HeldFolder> make_data_dirs(platform::WalkedFolder walked, const std::filesystem::path& data_dir) {
  using Use = platform::HeldFolder::Use;
  platform::HeldFolder folder = std::move(walked.held);
  for (std::size_t i = 0; i < walked.missing.size(); ++i) {
    const std::filesystem::path& name = walked.missing[i];
    auto made = folder.make_folder(name, i + 1 == walked.missing.size() ? Use::Own : Use::Way);
    if (!made) return fail(create_error(folder.path() / name, made.error()));
    // Someone was quicker: what another account made is not the install's to take.
    if (made->foreign_owner())
      return fail("create " + path_to_text(made->path()) + ": another account made it meanwhile");
    folder = std::move(*made);
  }
  folder.show_as(data_dir);
  auto logs = folder.make_folder(logs_path({}), Use::Own);
  if (!logs) return fail(create_error(logs_path(data_dir), logs.error()));
  return folder;
}

}  // namespace vi
