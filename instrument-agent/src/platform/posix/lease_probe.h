// The Linux lock probe with a hook for tests: `while_held` runs while the
// probe holds its lease, so a test can make a writer open the file then.
#pragma once

#include <filesystem>
#include <functional>

namespace vi::platform {

bool probe_with_lease(const std::filesystem::path& path, const std::function<void()>& while_held);

}  // namespace vi::platform
