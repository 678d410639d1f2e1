// The program's entry: parse the command line, choose the data folder, run
// one command, and end with 0 (success, help, version), 1 (the command's
// error) or 2 (a usage error).
#include <string>
#include <vector>

#include "main/command_line.h"
#include "main/native_text.h"
#include "main/output.h"
#include "main/run_command.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/protect.h"
#include "platform/service_manager.h"
#include "settings/data_dir.h"

namespace {

// Standard output that could not be written fails the process, whatever ran:
// a reader would take the cut-off text (help and version included) for the
// whole. True when that is so, and said on standard error.
bool output_lost(const vi::StdoutOutput& out) {
  if (!out.failure()) return false;
  vi::platform::write_stderr(vi::error_line(out.failure()->context("write standard output")));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vi;
  std::vector<std::string> args;
  for (const platform::NativeString& a : platform::native_args(argc, argv)) args.push_back(arg_from_native(a));

  StdoutOutput out;
  auto parsed = parse_command_line(args, [](std::string_view name) { return platform::env_native(name); });
  if (!parsed) {
    const ParserExit& exit = parsed.error();
    if (!exit.out.empty()) out.print(exit.out);
    if (!exit.err.empty()) platform::write_stderr(exit.err);
    return output_lost(out) ? 1 : exit.code;
  }

  // For tests and the demo only: the token's protection key (Linux: a key
  // file in the account's home) in a folder of their own, not the account's.
  if (auto key = platform::env_native("VESTRANA_INSTRUMENT_TEST_KEY_FILE"); key && !key->empty()) {
    platform::set_protect_key_file(std::filesystem::path(*key));
  }
  // For tests only, never set by a product: the system key folder (Linux:
  // where an account without a home of its own keeps its key, normally under
  // /var/lib) in a folder of the test's, so that no test writes under /var/lib.
  if (auto folder = platform::env_native("VESTRANA_INSTRUMENT_TEST_SYSTEM_KEY_FOLDER"); folder && !folder->empty()) {
    platform::set_system_key_folder(std::filesystem::path(*folder));
  }

  std::filesystem::path data_dir = parsed->data_dir ? std::move(*parsed->data_dir) : default_data_dir();
  std::unique_ptr<platform::ServiceManager> services = platform::system_service_manager();
  CommandContext context{out, *services};
  Result<void> done = run_command(std::move(parsed->command), std::move(data_dir), context);
  if (!done) {
    platform::write_stderr(error_line(done.error()));
    return 1;
  }
  return output_lost(out) ? 1 : 0;
}
