// Files that a library creates on this program's behalf in a data folder (the
// queue database, which SQLite creates with its journal files): the same rule
// as for the files the program writes itself (posix/owner.h), applied before
// the library creates them.
#pragma once

#include <filesystem>

namespace vi::platform {

// When this process runs as root and the folder of `file` belongs to another
// account (the data folder of a service, with a command run as root), makes
// `file` now, empty, with the mode that SQLite gives a new database (0644,
// less the umask), owned by the folder's owner; SQLite then opens it as an
// existing database and gives its -wal, -shm and -journal files the same
// owner and mode. An existing file, a link in its place and every failure are
// left alone: the library then creates the file as it would have. Nothing on
// Windows, where the folder's inherited permissions cover every new file.
void create_for_folder_owner(const std::filesystem::path& file);

}  // namespace vi::platform
