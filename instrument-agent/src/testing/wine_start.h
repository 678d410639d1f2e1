// Starting a test's child process past Wine's start-up hiccup.
#pragma once

namespace vi::testing {

// Under heavy load Wine now and then fails to start a process: the new
// process ends before its start-up is done, and CreateProcessW answers
// "Internal error" (os error 1359), which a real Windows does not give for a
// program that exists. Tests start their programs through this, which starts
// such a one again, a few times; any other failure is the caller's.
template <class Start>
auto start_past_wine_hiccups(Start start) -> decltype(start()) {
#ifdef _WIN32
  constexpr int kWineStartFailed = 1359;  // ERROR_INTERNAL_ERROR
  for (int tries = 0; tries < 3; ++tries) {
    auto started = start();
    if (started || started.error().find_os_code() != kWineStartFailed) return started;
  }
#endif
  return start();
}

}  // namespace vi::testing
