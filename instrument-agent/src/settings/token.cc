#include "settings/token.h"

#include <chrono>
#include <cstdint>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/protect.h"
#include "platform/trust.h"
#include "settings/reserve.h"

namespace vi {
namespace {

constexpr std::string_view kMagic = "WQM1";
constexpr std::string_view kUnprotectedMagic = "WQK1";
constexpr std::string_view kEntropy = kTokenEntropy;
static_assert(kEntropy.size() == 28);

Error in_file(const std::filesystem::path& path, Error cause) { return cause.context(path_to_text(path)); }

// The magic and the protected token, as token.bin holds them.
Result<std::string> token_content(std::string_view token) {
  std::string_view trimmed = trim(token);
  if (trimmed.empty()) return fail("refusing to store an empty token");
  VI_ASSIGN(blob, platform::dpapi_protect(trimmed, kEntropy));
  std::string content;
  content.reserve(kMagic.size() + blob.size());
  content += kMagic;
  content += blob;
  return content;
}

// Room for the magic and a protected token of up to kReservedTokenBytes:
// DPAPI adds a few hundred bytes to the token, the Linux protection 29.
constexpr std::uint64_t kTokenRoom = kMagic.size() + kReservedTokenBytes + 1024;

}  // namespace

std::filesystem::path token_path(const std::filesystem::path& data_dir) { return data_dir / "token.bin"; }

Result<std::optional<std::string>> read_token(const std::filesystem::path& path,
                                              const platform::TrustedAccounts& trusted) {
  auto content = platform::read_trusted_file(path, trusted);
  if (!content) {
    if (platform::is_not_found(content.error())) return std::nullopt;
    if (content.error().find<platform::UntrustedPath>() != nullptr) return fail(std::move(content.error()));
    return fail(content.error().context("read " + path_to_text(path)));
  }
  std::string_view bytes = *content;
  if (bytes.size() < kMagic.size()) return fail(in_file(path, Error("token file is damaged")));
  std::string_view magic = bytes.substr(0, kMagic.size());
  if (magic == kUnprotectedMagic) {
    return fail(in_file(path, Error(std::string(platform::token_not_protected_text(platform::host_words())))));
  }
  if (magic != kMagic) return fail(in_file(path, Error("token file is damaged")));

  auto token = platform::dpapi_unprotect(bytes.substr(kMagic.size()), kEntropy);
  if (!token) return fail(in_file(path, token.error()));
  if (!is_valid_utf8(*token)) return fail(path_to_text(path) + ": not a token");
  return std::optional<std::string>(std::move(*token));
}

Result<void> write_token(const std::filesystem::path& path, std::string_view token) {
  VI_ASSIGN(content, token_content(token));
  if (auto written = platform::write_atomic(path, content); !written) {
    return fail(written.error().context("write " + path_to_text(path)));
  }
  return {};
}

Result<void> write_token(const std::filesystem::path& path, std::string_view token, platform::SpaceReserve reserve) {
  VI_ASSIGN(content, token_content(token));
  return write_from_reserve(std::move(reserve), path, content);
}

Result<platform::SpaceReserve> reserve_token_space(const std::filesystem::path& data_dir) {
  VI_TRY(platform::check_protection());
  return reserve_space(token_path(data_dir), kTokenRoom);
}

Result<void> delete_token(const std::filesystem::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && !platform::is_not_found(removed.error())) {
    return fail(removed.error().context("delete " + path_to_text(path)));
  }
  return {};
}

std::optional<SystemTime> token_mtime(const std::filesystem::path& data_dir) {
  auto info = platform::file_info(token_path(data_dir));
  if (!info || !*info) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds((*info)->mtime_ns)));
}

}  // namespace vi
