// SHA-256 of files and of bytes in memory, as the 64 lower-case hexadecimal
// characters that the queue, the server calls and every comparison use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi {

namespace platform {
class InputFile;
}

struct FileHash {
  std::string sha256;       // digest text
  std::uint64_t bytes = 0;  // bytes read and hashed
};

// Streams the file through one 1 MiB buffer. The file is opened so that other
// programs may go on reading, writing and deleting it; it does not notice a
// change while it reads (callers compare the byte count and the file's
// metadata before and after). Errors are the system's open or read error,
// without context. Blocking; safe on any thread.
Result<FileHash> hash_file(const std::filesystem::path& path);

// The same over a file opened already, from its position to its end.
Result<FileHash> hash_file(platform::InputFile& file);

// Reads an open file from its position to its end and hashes every byte as
// it is read (each piece while it is still in the processor's cache, so the
// bytes are not walked a second time). The first keep.size() bytes are kept
// in `keep`; what lies beyond is hashed and counted only, so a file that grew
// meanwhile cannot take more memory than was set aside for it. Returns the
// digest text of everything read and the byte count; errors are the system's
// read error, without context.
Result<FileHash> read_and_hash(platform::InputFile& file, std::span<char> keep);

// The digest text of bytes in memory.
std::string sha256_hex(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits, high four bits first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace vi
