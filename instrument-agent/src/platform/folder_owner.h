// Files that a library creates on this program's behalf in a data folder (the
// queue database, which SQLite creates with its journal files): made private
// and given to the folder's owner by the same rules as the files the program
// writes itself (platform/fs.h write_atomic, posix/owner.h), before the
// library creates them.
#pragma once

#include <filesystem>

namespace vi::platform {

// On Linux, when `file` is missing, makes it now, empty, for its owner alone
// (mode 0600), owned by the folder's owner when this process runs as root
// and the folder belongs to another account (the data folder of a service,
// with a command run as root). SQLite then opens it as an existing database
// and gives its -wal, -shm and -journal files the same owner and mode. An
// existing file keeps its mode; an existing file, a link in its place and
// every failure are left alone: the library then creates the file as it
// would have. Nothing on Windows, where a new file takes the rules that its
// folder hands down.
void create_private_file(const std::filesystem::path& file);

}  // namespace vi::platform
