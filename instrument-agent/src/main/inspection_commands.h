// Commands that show what the agent has and does (status, the queue list)
// and the one that changes the queue (retry). They read the data folder's
// files and never talk to the server or to a running agent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/command_line.h"
#include "main/output.h"
#include "platform/service_manager.h"
#include "store/queue_store.h"

namespace vi {

// Prints the status, as text or as JSON. Works on a PC that is not set up:
// only an unreadable or invalid config.json is an error; every other source
// that cannot be read shows a neutral value, except a queue that is there
// and cannot be read: the text names its error in place of the counts (the
// JSON keeps zeros; no queue at all counts as an empty one). Texts
// from outside (config.json, status.json, the server) are printed through
// escape_controls. Creates nothing but the queue database in a data folder
// that exists.
Result<void> cmd_status(const Status& args, const std::filesystem::path& data_dir, Output& out,
                        platform::ServiceManager& services);

// Prints the waiting and failed rows (or the done ones), newest first.
Result<void> cmd_queue_list(const List& args, const std::filesystem::path& data_dir, Output& out);

// One line of the queue list: "#{id:<6} {state:<10} {size:>12}  {detected}
// {remote path}", then "  ({last error})" when the row has one; a value
// wider than its column widens it. The path and the error go through
// escape_controls (base/text.h), so that each row stays one line.
std::string queue_list_line(const QueueItem& item);

// Puts failed rows (all, or the given ids) back in the queue and prints how many.
Result<void> cmd_queue_retry(const Retry& args, const std::filesystem::path& data_dir, Output& out);

}  // namespace vi
