#include "settings/token.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/protect.h"
#include "platform/random.h"

namespace vi {
namespace {

constexpr std::string_view kMagic = "WQM1";
constexpr std::string_view kUnprotectedMagic = "WQK1";
constexpr std::string_view kEntropy = kTokenEntropy;
static_assert(kEntropy.size() == 28);

Error in_file(const std::filesystem::path& path, Error cause) { return cause.context(path_to_text(path)); }

}  // namespace

std::filesystem::path token_path(const std::filesystem::path& data_dir) { return data_dir / "token.bin"; }

Result<std::optional<std::string>> read_token(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    if (platform::is_not_found(content.error())) return std::nullopt;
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
  std::string_view trimmed = trim(token);
  if (trimmed.empty()) return fail("refusing to store an empty token");
  VI_ASSIGN(blob, platform::dpapi_protect(trimmed, kEntropy));
  std::string content;
  content.reserve(kMagic.size() + blob.size());
  content += kMagic;
  content += blob;
  if (auto written = platform::write_atomic_private(path, content); !written) {
    return fail(written.error().context("write " + path_to_text(path)));
  }
  return {};
}

Result<void> check_token_storable(const std::filesystem::path& data_dir) {
  VI_TRY(platform::check_protection());
  // A file written and removed again the way token.bin is written: the
  // folder's rights and a read-only file system show here. Its own name, so
  // that it never meets a writer of token.bin.
  std::array<std::byte, 8> random{};
  VI_TRY(platform::fill_random(random));
  std::string name = ".write-check-";
  for (std::byte b : random) name += fmt::format("{:02x}", static_cast<unsigned>(b));
  const std::filesystem::path probe = data_dir / name;
  auto written = platform::write_atomic_private(probe, "");
  (void)platform::remove_file(probe);
  if (!written) {
    (void)platform::remove_file(platform::temp_sibling(probe));
    return fail(written.error().context("cannot write in the data folder " + path_to_text(data_dir)));
  }
  return {};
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
