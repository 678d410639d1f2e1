/*
 * Takes the data folder's agent.lock without waiting. A failed attempt gets the path as context,
 * and a lock held elsewhere becomes the another-agent error.
 */
#include "settings/agent_lock.h"

#include "base/text.h"

namespace vi {

std::filesystem::path agent_lock_path(const std::filesystem::path& data_dir) { return data_dir / "agent.lock"; }

Result<platform::FileLock> lock_data_dir(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = agent_lock_path(data_dir);
  auto lock = platform::FileLock::try_lock(path);
  if (!lock) return fail(lock.error().context("lock " + path_to_text(path)));
  if (!*lock) return fail("another agent is already running on this data folder (" + path_to_text(data_dir) + ")");
  return std::move(**lock);
}

}  // namespace vi
