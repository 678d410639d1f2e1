// Memory of the computer: how much it has, and blocks for many megabytes of
// file bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

namespace vi::platform {

// Installed physical memory in bytes; 0 when the system cannot tell.
std::uint64_t physical_memory_bytes();

// A block that holds a whole file or a whole part of one while it is sent.
// Its bytes are not set: callers fill what they use. Where the system offers
// large pages for such blocks they are asked for, because faulting in
// thousands of small pages can cost more than reading the bytes into them.
// Move-only; released when destroyed.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Fails with the system's error when the memory cannot be had.
  static Result<LargeBuffer> allocate(std::size_t size);

  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer() { release(); }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<char> span() const { return {data_, size_}; }

 private:
  LargeBuffer(char* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vi::platform
