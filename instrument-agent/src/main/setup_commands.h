// Commands that set the agent up: enrolment, unenrolment and the watched
// folders; and turning a folder of the command line into an absolute path.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "main/command_line.h"
#include "main/output.h"
#include "settings/config.h"

namespace vi {

// The absolute, lexically normal form of `path`: a relative path is joined to
// the current folder (one that begins with a separator but names no drive
// takes the current folder's drive); "." and ".." components are resolved
// by the text alone (links are not followed, nothing need exist); a trailing
// separator stays as written. On Windows the path is first read as the
// system reads it (platform::system_form: trailing dots and spaces of names
// dropped, \\?\C:\ and \\?\UNC\ read as C:\ and \\ where that names the same
// folder; another \\?\ path is taken as it is). The only error is the
// operating system's, when the current folder cannot be read, unchanged.
Result<std::filesystem::path> make_absolute(std::filesystem::path path);

// The console name of the mode that serves a watch now: "Events" or "Poll".
std::string_view effective_mode_name(const WatchConfig& watch);

// Adds the --watch folders (made absolute, default options) to config.json,
// then either leaves the code for the service (--defer: the normalised
// server saved too, no network) or exchanges it with the server at once and
// says as what the PC is enrolled (the server's name for it escaped, as every
// text from outside is on the console). config.json stays saved when the exchange
// fails. Errors of the services are returned unchanged.
Result<void> cmd_enroll(const Enroll& args, const std::filesystem::path& data_dir, Output& out);

// Deletes the data folder's token (a missing one is no error) and says so.
Result<void> cmd_unenroll(const std::filesystem::path& data_dir, Output& out);

// The watch handlers, each after the data folder exists (see run_command).
// Their own errors name the absolute folder: "{} is not a folder this
// account can see", "{} is inside the agent's data folder", "{} is not being
// watched"; nothing is written when they refuse.

// Adds a watch or replaces the one of the same folder in its place, whole:
// the same folder by its text (same_folder) or, when both exist, by its
// identity (another spelling: a mapped drive, a link, a second mount); the
// replaced watch keeps its folder text, which the message shows, and a line
// before the message names the options that changed. Folders are printed
// with their control characters escaped (escape_controls). Refuses, before
// writing anything, a folder whose way passes a link that another account
// owns, which the agent would not read ("{} is reached through {link}, a link
// that another account owns"), a folder this account cannot list ("{} is not
// a folder this account can see"), then the data folder or a folder in it, by
// text or by identity ("{} is inside the agent's data folder").
Result<void> cmd_watch_add(const WatchAdd& args, const std::filesystem::path& data_dir, Output& out);
// Removes every watch of the folder (same_folder).
Result<void> cmd_watch_remove(const Remove& args, const std::filesystem::path& data_dir, Output& out);
// One line per watch: folder, effective mode, recursion, settle time,
// remote prefix and include patterns, the texts of config.json escaped.
Result<void> cmd_watch_list(const std::filesystem::path& data_dir, Output& out);

}  // namespace vi
