/*
 * Keeps a table of helper entries by name and lets the test program's main either run one of them
 * in place of the tests or start itself again as one. Entries reach the table through
 * VI_HELPER_PROCESS's static initialisers, so the table must already be filled when main calls
 * run_helper_process_if_asked. The three spawners start the current executable with the single
 * flag that names the helper, each through start_past_wine_hiccups.
 */
#include "testing/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "testing/wine_start.h"

namespace vi::testing {

namespace {

constexpr std::string_view kFlag = "--helper-process=";

// Filled by static initialisers: made on first use, whatever the order of
// the files' initialisation.
std::map<std::string, HelperEntry, std::less<>>& entries() {
  static std::map<std::string, HelperEntry, std::less<>> all;
  return all;
}

// The flag is the helper's whole command line: "LockHolder" gives {"--helper-process=LockHolder"},
// and anything else it needs travels in the environment.
std::vector<std::string> arguments(std::string_view name) { return {std::string(kFlag) + std::string(name)}; }

}  // namespace

bool register_helper_process(std::string_view name, HelperEntry entry) {
  // emplace keeps the first entry and reports false for a repeated name, so a second definition
  // would otherwise go unnoticed; the program stops instead.
  const bool added = entries().emplace(std::string(name), entry).second;
  if (!added) {
    std::fprintf(stderr, "helper process %.*s is defined twice\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return true;
}

std::optional<int> run_helper_process_if_asked(int argc, char** argv) {
  // Only the first argument with the flag's prefix counts, since the loop returns on it; other
  // arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFlag)) continue;
    const std::string_view name = arg.substr(kFlag.size());
    // The std::less<> comparator lets a string_view be looked up without building a std::string.
    const auto found = entries().find(name);
    if (found == entries().end()) {
      std::fprintf(stderr, "no helper process %.*s in this program\n", static_cast<int>(name.size()), name.data());
      // Exit code 2 keeps an unknown name apart from an entry's failed assertion, which gives 1.
      return 2;
    }
    found->second();
    // Flushed here so everything the entry printed is written before the exit code is handed back
    // to main.
    std::fflush(stdout);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }
  return std::nullopt;
}

Result<platform::ChildProcess> spawn_helper_process(std::string_view name, const HelperEnv& env) {
  VI_ASSIGN(exe, platform::current_executable());
  return start_past_wine_hiccups([&] { return platform::spawn_process(exe, arguments(name), env); });
}

Result<platform::ChildProcess> spawn_helper_process(std::string_view name, const HelperEnv& env,
                                                    const std::filesystem::path& output) {
  VI_ASSIGN(exe, platform::current_executable());
  return start_past_wine_hiccups([&] { return platform::spawn_process(exe, arguments(name), env, output); });
}

Result<platform::ProcessOutput> run_helper_process(std::string_view name, const HelperEnv& env) {
  VI_ASSIGN(exe, platform::current_executable());
  return start_past_wine_hiccups([&] { return platform::run_process(exe, arguments(name), env); });
}

}  // namespace vi::testing
