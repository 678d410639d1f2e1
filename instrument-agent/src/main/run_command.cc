/*
 * Routes a parsed command to its handler by visiting the Command variant, and visits the watch,
 * queue and service groups a second time in their own helpers. Each handler gets the data folder
 * as given, plus the output and service manager it needs from the CommandContext. Watch commands
 * first make sure the data folder and its logs folder exist, and a failure there is returned
 * before any handler runs. The Run case builds ConsoleRunParts with console logging and the agent
 * entry, and swaps that entry for one with test timings when the test timing variable is set and
 * not empty.
 */
#include "main/run_command.h"

#include "agent/life.h"
#include "main/agent_logging.h"
#include "main/console_run.h"
#include "main/inspection_commands.h"
#include "main/service_commands.h"
#include "main/setup_commands.h"
#include "main/test_timings.h"
#include "platform/env.h"
#include "settings/data_dir.h"

namespace vi {
namespace {

// Merges several lambdas into one visitor: the using-declaration brings every base's operator()
// into one overload set, so std::visit picks the lambda whose parameter matches the held
// alternative; without it the calls would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Result<void> run_watch(WatchCommand command, const std::filesystem::path& data_dir, CommandContext& context) {
  // A failure here returns ensure_data_dirs' error unchanged, so no watch handler runs and nothing
  // from a handler is added to the chain.
  VI_TRY(ensure_data_dirs(data_dir));
  // std::visit requires every alternative to be handled and every lambda to return the same type,
  // here Result<void>, or this does not compile.
  return std::visit(Overloaded{
                        [&](WatchAdd& args) { return cmd_watch_add(args, data_dir, context.out); },
                        [&](Remove& args) { return cmd_watch_remove(args, data_dir, context.out); },
                        [&](WatchList&) { return cmd_watch_list(data_dir, context.out); },
                    },
                    command);
}

Result<void> run_queue(QueueCommand command, const std::filesystem::path& data_dir, CommandContext& context) {
  // Queue commands get the data folder without ensure_data_dirs being called first.
  return std::visit(Overloaded{
                        [&](List& args) { return cmd_queue_list(args, data_dir, context.out); },
                        [&](Retry& args) { return cmd_queue_retry(args, data_dir, context.out); },
                    },
                    command);
}

Result<void> run_service(ServiceCommand command, const std::filesystem::path& data_dir, CommandContext& context) {
  // Start, stop and status only need the manager; install and uninstall also take the data folder,
  // which uninstall uses in its message.
  return std::visit(
      Overloaded{
          [&](Install& args) { return cmd_service_install(args, data_dir, context.out, context.services); },
          [&](ServiceUninstall&) { return cmd_service_uninstall(data_dir, context.out, context.services); },
          [&](ServiceStart&) { return cmd_service_start(context.services); },
          [&](ServiceStop&) { return cmd_service_stop(context.services); },
          [&](ServiceStatus&) { return cmd_service_status(context.out, context.services); },
      },
      command);
}

}  // namespace

// The data folder is passed on exactly as received; nothing here makes it absolute.
Result<void> run_command(Command command, std::filesystem::path data_dir, CommandContext& context) {
  return std::visit(Overloaded{
                        [&](Enroll& args) { return cmd_enroll(args, data_dir, context.out); },
                        [&](Unenroll&) { return cmd_unenroll(data_dir, context.out); },
                        [&](Run&) -> Result<void> {
                          // The parts that cmd_run is given; they decide how logging starts and
                          // which agent entry runs.
                          ConsoleRunParts parts;
                          // The second argument is true here, while cmd_service_run passes false
                          // for the same call.
                          parts.start_logging = [](const std::filesystem::path& dir) { start_agent_logging(dir, true); };
                          // The default entry, replaced below only when test timings are given.
                          parts.agent = run_agent;
                          // For end-to-end tests only: shorter retries, holds and time-outs.
                          if (auto text = platform::env_text(kTestTimingsVar); text && !text->empty()) {
                            // A value that does not parse ends the Run command with the parser's
                            // error before cmd_run is called.
                            VI_ASSIGN(timings, parse_test_timings(*text));
                            // The parsed timings are copied into the closure, so the entry holds
                            // its own copy when cmd_run calls it.
                            parts.agent = [test = timings](std::filesystem::path dir, FlagReceiver shutdown,
                                                            AgentTimings agent_timings) {
                              // A fresh LifeOptions on each call, so nothing from an earlier run
                              // is carried over.
                              LifeOptions options;
                              test.apply(agent_timings, options);
                              return run_agent_with(std::move(dir), std::move(shutdown), agent_timings, options);
                            };
                          }
                          // cmd_run gets only the data folder and the parts, not the context's
                          // output or service manager.
                          return cmd_run(data_dir, parts);
                        },
                        [&](ServiceRun&) { return cmd_service_run(data_dir, context.services); },
                        [&](Status& args) { return cmd_status(args, data_dir, context.out, context.services); },
                        [&](WatchCommand& c) { return run_watch(std::move(c), data_dir, context); },
                        [&](QueueCommand& c) { return run_queue(std::move(c), data_dir, context); },
                        [&](ServiceCommand& c) { return run_service(std::move(c), data_dir, context); },
                    },
                    command);
}

}  // namespace vi
