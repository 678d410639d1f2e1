// File-system change notifications for one watched path, delivered on a
// thread of the notifier's own. The agent uses them only to look sooner:
// every event is a hint that something changed, never a description of what.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.h"

namespace vi::platform {

class ChangeNotifier {
 public:
  // Called on the notifier's thread: with success once per change event (a
  // lost burst, when the system's event queue overflowed, counts as one
  // event), or with an error the notifier met while watching. Must not
  // block; must not destroy the notifier.
  using Callback = std::function<void(const Result<void>&)>;

  // Stops the notifications and joins the notifier's thread: no callback runs
  // once the destructor has returned.
  virtual ~ChangeNotifier() = default;

  // Starts watching `path`: a folder, with all its subfolders (also those
  // made later) when `recursive`; or a single file. Fails when the path is
  // neither a file nor a folder, or the system cannot watch it (Linux: the
  // account's inotify watches are used up). Call at most once.
  virtual Result<void> watch(const std::filesystem::path& path, bool recursive) = 0;
};

// A notifier that will deliver to `callback`. Fails when the system gives no
// notifier (Linux: the account's inotify instances are used up).
Result<std::unique_ptr<ChangeNotifier>> create_change_notifier(ChangeNotifier::Callback callback);

}  // namespace vi::platform
