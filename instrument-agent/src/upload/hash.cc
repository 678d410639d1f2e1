/*
 * Computes SHA-256 digests as lower-case hex text. hash_file reads a whole file through one reused
 * buffer. read_and_hash reads straight into the caller's span, in pieces, and hashes each piece
 * right after reading it; bytes past the span go to a scratch piece.
 */
#include "upload/hash.h"

#include <algorithm>
#include <memory>

#include "platform/file.h"
#include "platform/sha256.h"

namespace vi {

namespace {
constexpr std::size_t kHashBufferSize = 1 << 20;
// Small enough to stay in the processor's cache between the read and the hash.
constexpr std::size_t kReadPiece = 256 << 10;
}

Result<FileHash> hash_file(const std::filesystem::path& path) {
  VI_ASSIGN(file, platform::InputFile::open(path));
  return hash_file(file);
}

Result<FileHash> hash_file(platform::InputFile& file) {
  auto buffer = std::make_unique<char[]>(kHashBufferSize);  // zero-filled
  platform::Sha256 sha;
  FileHash out;
  for (;;) {
    VI_ASSIGN(n, file.read(std::span<char>(buffer.get(), kHashBufferSize)));
    // A read of 0 bytes marks the end of the file.
    if (n == 0) break;
    sha.update(buffer.get(), n);
    out.bytes += n;
  }
  out.sha256 = hex_lower(sha.finish());
  return out;
}

Result<FileHash> read_and_hash(platform::InputFile& file, std::span<char> keep) {
  platform::Sha256 sha;
  FileHash out;
  std::unique_ptr<char[]> spill;  // for bytes beyond `keep`, which is rare
  for (;;) {
    std::span<char> into;
    if (out.bytes < keep.size()) {
      const std::size_t at = static_cast<std::size_t>(out.bytes);
      // For a 300 KiB keep, the first read fills bytes 0 to 256 KiB and the second fills the
      // remaining 44 KiB; any later reads go to the spill.
      into = keep.subspan(at, std::min(keep.size() - at, kReadPiece));
    } else {
      // Allocated only once the keep is full, without a zero fill, and overwritten by every later
      // read.
      if (!spill) spill = std::make_unique_for_overwrite<char[]>(kReadPiece);
      into = std::span<char>(spill.get(), kReadPiece);
    }
    VI_ASSIGN(n, file.read(into));
    if (n == 0) break;
    sha.update(into.data(), n);
    out.bytes += n;
  }
  out.sha256 = hex_lower(sha.finish());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return hex_lower(platform::Sha256::digest(bytes.data(), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // 0xa5 gives 'a' from its high four bits, then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace vi
