#include "testing/file_mark.h"

namespace vi::testing {

// On Windows a FileMark only records why no mark can be set.
FileMark::FileMark(std::filesystem::path path, Kind) : path_(std::move(path)) {
  why_not_ = "Windows keeps no immutable or append-only mark";
}

FileMark::~FileMark() = default;

}  // namespace vi::testing
