#include "platform/reached_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/os_error.h"
#include "platform/posix/reached.h"
#include "platform/posix/stat_id.h"
#include "platform/posix/way.h"

namespace vi::platform {

namespace {

// The owners whose links lead the way: the trusted accounts' user ids.
WayRules watch_rules(const TrustedAccounts& trusted) {
  WayRules rules;
  for (const std::string& id : trusted.ids) {
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
    if (ec == std::errc() && end == id.data() + id.size()) rules.link_owners.push_back(uid);
  }
  return rules;
}

// The way's error as a watch reads it: the system's own, without context.
Error watch_words(const std::filesystem::path& folder, const Error& error) {
  if (const auto* stop = error.find<WayStop>()) {
    if (stop->why == WayStop::Why::ForeignLink) {
      return Error::with_payload(reached_through_text(folder, stop->at), LinkOfAnother(stop->at));
    }
    return os_error(ENOTDIR);
  }
  const std::optional<int> code = error.find_os_code();
  return code ? os_error(*code) : error;
}

}  // namespace

Result<ReachedFolder> reach_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted) {
  auto walked = walk_folder_way(folder, watch_rules(trusted));
  if (!walked) return fail(watch_words(folder, walked.error()));
  if (!walked->missing.empty()) return fail(os_error(ENOENT));
  std::vector<FileId> way;
  for (const WayStep& step : walked->steps) way.push_back(id_of(step.st));
  auto impl = std::make_unique<ReachedFolder::Impl>();
  impl->fd = std::move(walked->steps.back().fd);
  const FileId id = way.back();
  return ReachedFolder(folder, std::move(impl), id, std::move(way));
}

}  // namespace vi::platform
