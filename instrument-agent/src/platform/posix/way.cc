#include "platform/posix/way.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>

#include "base/text.h"
#include "platform/posix/stat_id.h"
#include "platform/os_error.h"

namespace vi::platform {

namespace {

// The names of a path's components: "/" and "" dropped, "." and ".." kept.
std::deque<std::string> components(std::string_view text) {
  std::deque<std::string> names;
  while (!text.empty()) {
    std::size_t end = text.find('/');
    std::string_view name = text.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names;
}

bool may_lead(const WayRules& rules, uid_t owner) {
  return std::find(rules.link_owners.begin(), rules.link_owners.end(), owner) != rules.link_owners.end();
}

// Moves the steps after the first `keep` to the folders left.
void leave(FolderWay& w, std::size_t keep) {
  while (w.steps.size() > keep) {
    FolderWay::Left left{std::move(w.steps.back()), w.names, w.steps[w.steps.size() - 2].st};
    w.steps.pop_back();
    w.names.pop_back();
    const FileId id = id_of(left.step.st);
    const auto same = [&id](const FolderWay::Left& l) { return id_of(l.step.st) == id; };
    if (std::none_of(w.left.begin(), w.left.end(), same)) w.left.push_back(std::move(left));
  }
}

}  // namespace

std::filesystem::path way_path(const std::vector<std::string>& names) {
  std::filesystem::path path("/");
  for (const std::string& name : names) path /= name;
  return path;
}

Result<FolderWay> walk_folder_way(const std::filesystem::path& folder, const WayRules& rules) {
  const std::string text = path_to_text(folder);
  std::filesystem::path start("/");
  if (!folder.is_absolute()) {
    std::error_code ec;
    start = std::filesystem::current_path(ec);
    if (ec) return fail(os_error(ec.value()).context("open " + text));
  }
  std::deque<std::string> todo = components(path_to_text(start));
  for (std::string& name : components(folder.native())) todo.push_back(std::move(name));

  FolderWay w;
  {
    VI_ASSIGN(root, open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    WayStep step{std::move(root)};
    if (::fstat(step.fd.get(), &step.st) != 0) return fail(last_os_error().context("open /"));
    w.steps.push_back(std::move(step));
  }
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (w.steps.size() > 1) leave(w, w.steps.size() - 1);
      continue;
    }
    std::vector<std::string> reached = w.names;
    reached.push_back(name);
    const std::filesystem::path here = way_path(reached);
    auto opened = open_retrying(w.steps.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) {
      if (opened.error().os_code() != ENOENT) return fail(opened.error().context("open " + path_to_text(here)));
      w.missing.emplace_back(name);
      for (std::string& rest : todo) {
        if (rest == "..") return fail(os_error(ENOENT).context("open " + path_to_text(here)));
        if (rest != ".") w.missing.emplace_back(std::move(rest));
      }
      return w;
    }
    WayStep step{std::move(*opened)};
    if (::fstat(step.fd.get(), &step.st) != 0) return fail(last_os_error().context("open " + path_to_text(here)));
    if (S_ISLNK(step.st.st_mode)) {
      if (!may_lead(rules, step.st.st_uid)) {
        return fail(Error::with_payload(path_to_text(here) + ": a link whose owner may not lead the way",
                                        WayStop(WayStop::Why::ForeignLink, here)));
      }
      if (++links > kMaxLinks) return fail(os_error(ELOOP).context("open " + text));
      w.links.push_back({reached, w.steps.back().st});
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(step.fd.get(), "", target.data(), target.size());
      if (n < 0) return fail(last_os_error().context("read the link " + path_to_text(here)));
      target.resize(static_cast<std::size_t>(n));
      std::deque<std::string> next = components(target);
      todo.insert(todo.begin(), next.begin(), next.end());
      if (target.starts_with('/')) leave(w, 1);
      continue;
    }
    if (!S_ISDIR(step.st.st_mode)) {
      const bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& n) { return n == "."; });
      return fail(Error::with_payload(path_to_text(here) + ": not a folder",
                                      WayStop(last ? WayStop::Why::FileInPlace : WayStop::Why::FileOnWay, here)));
    }
    const struct stat& above = w.steps.back().st;
    if (rules.same_owner_steps && above.st_uid != 0 && above.st_uid != step.st.st_uid) {
      return fail(Error::with_payload(path_to_text(here) + ": a step into another account's folder",
                                      WayStop(WayStop::Why::UnsafeStep, here, way_path(w.names))));
    }
    w.steps.push_back(std::move(step));
    w.names.push_back(std::move(name));
  }
  return w;
}

}  // namespace vi::platform
