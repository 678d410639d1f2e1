// Room in the data folder set aside for a file that is written later, at a
// moment when the write must not fail: the enrolment exchange reserves the
// token's and the settings' room before it sends a one-time code, which the
// server spends when it answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/reserve.h"

namespace vi {

// Makes sure that `target` can be replaced later with up to `bytes` bytes:
// it is a regular file or absent, nothing that shows beforehand keeps a
// rename from replacing it (platform::check_replaceable), and `bytes` of the
// volume are taken now by a reserve file beside it (platform/reserve.h, as
// private as the target). Errors: "{target} is not a regular file"
// (a folder, say); "cannot replace {target}: {why}"; "cannot write in the
// data folder {folder}: {os error}" when the folder takes no new file;
// "write {target}: {os error}" when the volume has no room (disk full,
// quota). Nothing is left behind on failure.
Result<platform::SpaceReserve> reserve_space(const std::filesystem::path& target, std::uint64_t bytes);

// The start of the names of `target`'s reserve files ("." + its file name +
// ".reserve-"); 16 random lower-case hex digits follow. A process killed
// while it held a reserve leaves such a file behind.
std::string reserve_name_prefix(const std::filesystem::path& target);

// Removes the reserve files of `target` in its folder that processes killed
// while holding them left behind; those that a running process holds stay.
// Puts back the target that a replace killed midway had moved aside
// (platform::put_back_moved_aside), or removes it beside a newer target.
// Best effort: what cannot be listed or removed stays for the next call.
void remove_abandoned_reserves(const std::filesystem::path& target);

// Replaces `target` with `content` from the reserve (SpaceReserve::replace).
// Error: "write {target}: {cause}"; the target then keeps its content, unless
// the error carries platform::NewContentInPlace (the rename was done, what
// completes it failed): the target then holds `content`.
Result<void> write_from_reserve(platform::SpaceReserve reserve, const std::filesystem::path& target,
                                std::string_view content);

}  // namespace vi
