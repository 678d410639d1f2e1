#include "platform/args.h"

namespace vi::platform {

std::vector<NativeString> native_args(int argc, char** argv) {
  std::vector<NativeString> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace vi::platform
