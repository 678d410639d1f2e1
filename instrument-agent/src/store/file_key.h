// A file of the queue (a watch text and a relative path) as 16 bytes, so a
// reader can remember what the queue records of many files without keeping
// their paths. The hash is keyed with a secret drawn once per process: keys
// are comparable only within one process, and nobody can choose file names
// that collide. Pure after the first call; safe on any thread.
#pragma once

#include <string_view>

#include "base/siphash.h"

namespace vi {

using FileKey = Hash128;

// The hash key of one watch's files: computed once per watch, used for each
// of its files.
struct WatchKey {
  SipKey key;
};

WatchKey watch_key(std::string_view watch);
FileKey file_key(const WatchKey& watch, std::string_view rel);

}  // namespace vi
