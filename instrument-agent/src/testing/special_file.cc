/*
 * Gives each NotAFile kind its lower-case name, and "?" for any other value.
 */
#include "testing/special_file.h"

namespace vi::testing {

std::string_view name_of(NotAFile kind) {
  switch (kind) {
    case NotAFile::Folder: return "folder";
    case NotAFile::Fifo: return "fifo";
    case NotAFile::Socket: return "socket";
  }
  return "?";
}

}  // namespace vi::testing
