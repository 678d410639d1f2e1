#include "logging/log.h"

namespace vi::log {

// Placeholder until the outputs exist: every event is dropped.
bool enabled(Level, std::string_view) { return false; }
void event(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace vi::log
