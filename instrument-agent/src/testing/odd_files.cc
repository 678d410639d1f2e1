/*
 * Makes folder chains too long for one path by stepping into them one relative name at a time, and
 * guards a FIFO test with a thread that opens the pipe if a reader is still stuck after a minute.
 * DeepFolder's names_ is the only record of the chain, and both write and the destructor walk it
 * down again from base_. PipeRescue's test thread and guard thread share finished_ and rescued_
 * under mutex_.
 */
#include "testing/odd_files.h"

#include <chrono>

#include "testing/special_file.h"
#include "testing/temp_dir.h"

namespace vi::testing {

namespace fs = std::filesystem;

DeepFolder::DeepFolder(const fs::path& base, std::size_t length) : base_(base), path_(base) {
  // Names of up to 200 bytes, the last two sharing what is left so that
  // neither is empty.
  std::size_t left = length > base.native().size() ? length - base.native().size() : 0;
  // Each name costs its length plus a separator. For a 20-byte base and length 450: left is 430,
  // one 200-byte name leaves 229, and the last two get 113 and 114 bytes (20+201+114+115=450).
  while (left > 402) {
    names_.emplace_back(200, 'd');
    left -= 201;
  }
  if (left >= 2) {
    const std::size_t first = (left - 2) / 2;
    names_.emplace_back(first, 'd');
    names_.emplace_back(left - 2 - first, 'e');
  }
  InFolder here(base_);
  for (const std::string& name : names_) {
    fs::create_directory(name);
    fs::current_path(name);
    path_ /= name;
  }
}

DeepFolder::~DeepFolder() {
  std::error_code ec;
  // Removal runs deepest first, reaching each level from base_. For three names it enters 0 and 1
  // and removes 2, then enters 0 and removes 1, then removes 0.
  for (std::size_t level = names_.size(); level > 0; --level) {
    InFolder here(base_);
    for (std::size_t i = 0; i + 1 < level; ++i) fs::current_path(names_[i], ec);
    fs::remove_all(names_[level - 1], ec);
  }
}

void DeepFolder::write(const fs::path& rel, std::string_view bytes) const {
  InFolder here(base_);
  for (const std::string& name : names_) fs::current_path(name);
  if (rel.has_parent_path()) fs::create_directories(rel.parent_path());
  write_bytes(rel, bytes);
}

PipeRescue::PipeRescue(fs::path fifo) : fifo_(std::move(fifo)) {
  guard_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    // Far beyond any open that does not wait, on the busiest machine.
    if (changed_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) return;
    // Set under the lock; the pipe is opened after unlocking so that finish() can still take the
    // mutex meanwhile.
    rescued_ = true;
    lock.unlock();
    release_fifo(fifo_);
  });
}

bool PipeRescue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  // joinable() makes the destructor's call after an explicit finish() a no-op, and rescued_ is
  // read after the join, when the guard's write is visible.
  if (guard_.joinable()) guard_.join();
  return rescued_;
}

PipeRescue::~PipeRescue() { finish(); }

}  // namespace vi::testing
