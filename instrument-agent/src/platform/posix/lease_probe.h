// The Linux lock probe with hooks for tests, on the descriptor `fd` (open for
// reading alone): `while_held` runs while the probe holds its lease, so a
// test can make a writer open the file then; `mount_table` gives the text
// that stands for /proc/self/mountinfo.
//
// On a network file system (network_file_system) the probe takes no lease
// and answers false: a lease sees only the openers on this machine, and NFS
// and CIFS refuse leases with EAGAIN for reasons of their own (no delegation
// or oplock held), which would hold a finished file back for ever. The
// settle time alone decides there.
#pragma once

#include <functional>
#include <string>

namespace vi::platform {

bool probe_with_lease(int fd, const std::function<void()>& while_held,
                      const std::function<std::string()>& mount_table);

}  // namespace vi::platform
