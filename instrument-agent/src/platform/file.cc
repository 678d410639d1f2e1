#include "platform/file.h"

namespace vi::platform {

Result<InputFile> InputFile::open_below(const std::filesystem::path& folder, const std::filesystem::path& rel) {
  VI_ASSIGN(held, reach_folder(folder, trusted_accounts()));
  return open_below(held, rel);
}

Result<std::string> InputFile::read_to_end() {
  std::string out;
  // One byte more than the expected size, so the end shows without a second
  // growth of the buffer.
  out.resize(static_cast<std::size_t>(size_hint()) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    VI_ASSIGN(n, read(std::span<char>(out.data() + len, out.size() - len)));
    if (n == 0) break;
    len += n;
  }
  out.resize(len);
  return out;
}

}  // namespace vi::platform
