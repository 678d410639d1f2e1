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
  auto file = platform::InputFile::open(path);
  if (!file) return fail(file.error());
  auto buffer = std::make_unique<char[]>(kHashBufferSize);  // zero-filled
  platform::Sha256 sha;
  FileHash out;
  for (;;) {
    auto n = file->read(std::span<char>(buffer.get(), kHashBufferSize));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(buffer.get(), *n);
    out.bytes += *n;
  }
  out.sha256 = hex_lower(sha.finish());
  return out;
}

Result<HashedBytes> read_and_hash(platform::InputFile& file, std::uint64_t expected_size) {
  HashedBytes out;
  platform::Sha256 sha;
  // One byte more than expected, so that the end shows without a growth.
  // Every byte is read before it is used, so none is zero-filled first.
  std::size_t capacity = static_cast<std::size_t>(expected_size) + 1;
  std::size_t len = 0;
  for (;;) {
    if (len == capacity) capacity *= 2;
    if (capacity != out.bytes.size()) out.bytes.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    auto n = file.read(std::span<char>(out.bytes.data() + len, std::min(capacity - len, kReadPiece)));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(out.bytes.data() + len, *n);
    len += *n;
  }
  out.bytes.resize(len);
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
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace vi
