// The Linux change notifier with a hook for tests: `after_overflow` runs on
// the notifier's thread each time it has dealt with an overflow of the
// system's event queue (the tree walked again, the event delivered), with
// the folders it watches from then on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/change_notifier.h"

namespace vi::platform {

using OverflowHook = std::function<void(std::vector<std::filesystem::path> watched)>;

Result<std::unique_ptr<ChangeNotifier>> create_inotify_notifier(ChangeNotifier::Callback callback,
                                                                OverflowHook after_overflow);

}  // namespace vi::platform
