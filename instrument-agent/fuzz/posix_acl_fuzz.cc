// A file's access control list as its extended attribute holds it
// (platform/trust.h parse_posix_acl): whatever the bytes, a list is read
// whole or refused, never read past its end; what is read says the same
// bytes again, and the rule on it runs.
#include "fuzz_util.h"
#include "platform/trust.h"

using namespace vi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto entries = platform::parse_posix_acl(bytes);
  if (!entries) return 0;
  FUZZ_CHECK(bytes.size() == 4 + 8 * entries->size());
  std::string again("\x02\0\0\0", 4);
  auto put = [&again](std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) again.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  for (const platform::AclEntry& e : *entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  FUZZ_CHECK(again == bytes);
  const platform::TrustedAccounts trusted{{"0", "1000"}};
  auto in = platform::acl_outsider(*entries, 50, trusted, [](std::uint32_t gid) { return gid == 1000; });
  if (in) FUZZ_CHECK(in->kind == platform::Outsider::Kind::Rule || in->kind == platform::Outsider::Kind::Group);
  return 0;
}
