#include "platform/wine.h"

namespace vi::platform {

bool running_under_wine() { return false; }

}  // namespace vi::platform
