// Junctions, the Windows links a walk must not follow.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dir_listing.h"
#include "platform/os_error.h"
#include "platform/windows/win.h"

#include <winioctl.h>
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

// The mount-point form of a reparse buffer (the system's header for it is
// part of the driver kit).
struct MountPointHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

// Makes `link` a junction to the folder `target`.
Result<void> make_junction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return fail(last_os_error());
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(MountPointHeader) + names);
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(buffer.size() - 8);
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + sizeof header + header.print_offset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));

  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                            &returned, nullptr);
  Error error = ok ? Error() : last_os_error();
  CloseHandle(h);
  if (!ok) return fail(error);
  return {};
}

TEST(DirListingWindows, AJunctionIsALink) {
  testing::TempDir tmp("vi-junction-test");
  fs::create_directories(tmp / "target");
  testing::write_bytes(tmp / "target" / "x.csv", "x");
  auto made = make_junction(tmp / "junction", tmp / "target");
  if (!made || !fs::exists(tmp / "junction" / "x.csv")) {
    GTEST_SKIP() << "junctions cannot be made here" << (made ? "" : ": " + made.error().message());
  }
  auto listing = DirListing::open(tmp.path());
  ASSERT_TRUE(listing);
  auto info = listing->info(L"junction", (tmp / "junction").native());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->kind, EntryKind::Link);
  auto target = listing->info(L"target", (tmp / "target").native());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, EntryKind::Folder);
  RemoveDirectoryW((tmp / "junction").c_str());
}

}  // namespace
}  // namespace vi::platform
