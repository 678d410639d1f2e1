// Which file systems keep their files on another machine, for the Linux
// network-path test and the lock probe, with the mount table passed in so
// that tests can stand in for mounts that CI cannot make.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vi::platform {

// Whether the file system of device `dev`, whose statfs type is `magic`,
// counts as network: by the mount's type in `mount_table` (the text of
// /proc/self/mountinfo) when a line names `dev`, else by `magic` alone.
bool network_file_system(dev_t dev, unsigned long magic, std::string_view mount_table);

// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string read_mount_table();

}  // namespace vi::platform
