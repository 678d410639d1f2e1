#include "main/run_command.h"

#include "main/inspection_commands.h"
#include "main/setup_commands.h"
#include "settings/data_dir.h"

namespace vi {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The handlers that this build does not have yet.
Result<void> not_built(std::string_view command) {
  return fail("the " + std::string(command) + " command is not available in this build");
}

Result<void> run_watch(WatchCommand command, const std::filesystem::path& data_dir, CommandContext& context) {
  if (Result<void> made = ensure_data_dirs(data_dir); !made) return made;
  return std::visit(Overloaded{
                        [&](WatchAdd& args) { return cmd_watch_add(args, data_dir, context.out); },
                        [&](Remove& args) { return cmd_watch_remove(args, data_dir, context.out); },
                        [&](WatchList&) { return cmd_watch_list(data_dir, context.out); },
                    },
                    command);
}

Result<void> run_queue(QueueCommand command, const std::filesystem::path& data_dir, CommandContext& context) {
  return std::visit(Overloaded{
                        [&](List& args) { return cmd_queue_list(args, data_dir, context.out); },
                        [&](Retry& args) { return cmd_queue_retry(args, data_dir, context.out); },
                    },
                    command);
}

Result<void> run_service(ServiceCommand command, const std::filesystem::path&, CommandContext&) {
  return std::visit(Overloaded{
                        [](Install&) { return not_built("service install"); },
                        [](ServiceUninstall&) { return not_built("service uninstall"); },
                        [](ServiceStart&) { return not_built("service start"); },
                        [](ServiceStop&) { return not_built("service stop"); },
                        [](ServiceStatus&) { return not_built("service status"); },
                    },
                    command);
}

}  // namespace

Result<void> run_command(Command command, std::filesystem::path data_dir, CommandContext& context) {
  return std::visit(Overloaded{
                        [&](Enroll& args) { return cmd_enroll(args, data_dir, context.out); },
                        [&](Unenroll&) { return cmd_unenroll(data_dir, context.out); },
                        [](Run&) { return not_built("run"); },
                        [](ServiceRun&) { return not_built("service-run"); },
                        [&](Status& args) { return cmd_status(args, data_dir, context.out, context.services); },
                        [&](WatchCommand& c) { return run_watch(std::move(c), data_dir, context); },
                        [&](QueueCommand& c) { return run_queue(std::move(c), data_dir, context); },
                        [&](ServiceCommand& c) { return run_service(std::move(c), data_dir, context); },
                    },
                    command);
}

}  // namespace vi
