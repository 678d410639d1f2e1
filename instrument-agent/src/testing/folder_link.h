// Links to folders as another account may plant them in a folder it can
// write: a symbolic link on Linux, a junction on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vi::testing {

// Makes `link` a link to the folder `target`: none when made, else why not.
std::optional<std::string> make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

// None when links to folders can be made in `folder` (made and removed
// there to find out), else why not, for a test to skip with.
std::optional<std::string> folder_links_unavailable(const std::filesystem::path& folder);

}  // namespace vi::testing
