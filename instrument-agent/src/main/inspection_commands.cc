/*
 * Implements the status, queue list and queue retry commands over the files of one data folder.
 * For status, gather fills a StatusFacts from the config, the token and pending-enrolment files,
 * the queue store, the status snapshot and the service manager; cmd_status then passes it to
 * print_json or print_text. Within gather only a failing load_config ends the command, because
 * every other source falls back to a neutral value. The queue commands open the store themselves
 * and return its open error, so they fail where status does not. queue_list_line formats one row
 * and escapes outside text so that each row stays one line.
 */
#include "main/inspection_commands.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "main/setup_commands.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/service_state.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/status_file.h"
#include "settings/token.h"
#include "store/queue_store.h"

namespace vi {
namespace {

// True only when file_info succeeds and finds the file, so a lookup that fails counts as a missing
// file; the content is never read.
bool metadata_readable(const std::filesystem::path& path) {
  Result<std::optional<platform::FileInfo>> info = platform::file_info(path);
  return info && info->has_value();
}

// What the status command shows, each part from its own source.
struct StatusFacts {
  // Filled by load_config; on a folder with no config the status tests show the default server, so
  // a missing file is not an error.
  AgentConfig settings;
  // Only the token file's presence counts; an empty or damaged token still reads as enrolled.
  bool enrolled = false;
  // Stays at zero unless both the store open and queue_stats succeed.
  QueueStats queue;
  // Why the counts of a queue that is there could not be read: the text
  // output says so in their place, where zeros would read as an empty queue.
  std::optional<std::string> queue_error;
  // Any JSON value is kept, even an array or null; it stays empty only when the file cannot be
  // read or does not parse.
  std::optional<json::Value> last;
  // Set from metadata alone, so it can be true at the same time as pending_damaged.
  bool pending = false;
  bool pending_damaged = false;  // read, and no pending enrolment
  // Empty when service_state_text fails; the text shows "not installed" and the JSON shows null.
  std::optional<std::string> service;
};

// Each fact is gathered on its own, so a bad source spoils only its own part. Opening the store
// can create the queue database when the folder exists, and that is the only file status creates.
Result<StatusFacts> gather(const std::filesystem::path& data_dir, platform::ServiceManager& services) {
  StatusFacts facts;
  VI_ASSIGN(settings, load_config(config_path(data_dir)));
  facts.settings = std::move(settings);
  facts.enrolled = metadata_readable(token_path(data_dir));
  // The lambda folds the open and the stats query into one Result, so either failure ends up in
  // stats.error() in the same way.
  Result<QueueStats> stats = [&]() -> Result<QueueStats> {
    VI_ASSIGN(store, open_queue_store(queue_path(data_dir)));
    return store->queue_stats();
  }();
  // On failure a second file_info decides. A queue file that exists, or whose folder cannot be
  // searched, keeps its error. A missing one leaves the zero counts, as on a PC not yet set up.
  if (stats) {
    facts.queue = *stats;
  } else if (Result<std::optional<platform::FileInfo>> queue = platform::file_info(queue_path(data_dir));
             !queue || queue->has_value()) {
    // A queue that is there (or may be: its folder cannot be searched) and
    // cannot be read. No queue at all (a PC not set up yet) is an empty one.
    facts.queue_error = stats.error().chain();
  }
  // A read or parse failure leaves last empty, and print_text then stops after the queue line.
  if (auto text = platform::read_file(status_path(data_dir))) {
    if (auto value = json::parse_value(*text)) facts.last = std::move(*value);
  }
  facts.pending = metadata_readable(pending_enrolment_path(data_dir));
  // A file that this account cannot read may be the service's good one.
  if (Result<std::string> text = platform::read_file(pending_enrolment_path(data_dir))) {
    // Only a file this account can read is judged; if it fails to parse, the waiting note is
    // replaced by the damage advice.
    facts.pending_damaged = !parse_pending_enrolment(*text);
  }
  if (auto state = service_state_text(services)) facts.service = std::move(*state);
  return facts;
}

// The text under "status" and then `key` in the snapshot, if there is one.
std::optional<std::string> status_text(const json::Value& snapshot, const char* key) {
  // Every mismatch of shape gives nullopt: a snapshot that is not an object, a missing or
  // non-object "status", or a missing or non-string key. So a null or numeric value prints no
  // line.
  if (!snapshot.is_object()) return std::nullopt;
  auto status = snapshot.find("status");
  if (status == snapshot.end() || !status->is_object()) return std::nullopt;
  auto value = status->find(key);
  if (value == status->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Fails only when watches_value does. The queue counts stay zero even when queue_error is set,
// because the JSON has no field for the error.
Result<void> print_json(const StatusFacts& f, const std::filesystem::path& data_dir, Output& out) {
  VI_ASSIGN(watches, watches_value(f.settings.watches));
  json::Value v = json::Value::object();
  v["dataDir"] = path_to_text(data_dir);
  v["enrolled"] = f.enrolled;
  // Null when the config has no instrument section; unset instrument fields come out as null
  // inside the object.
  v["instrument"] = f.settings.instrument ? instrument_config_value(*f.settings.instrument) : json::Value(nullptr);
  v["last"] = f.last ? *f.last : json::Value(nullptr);
  v["pendingEnrolment"] = f.pending;
  v["queue"] = json::Value{{"done", static_cast<std::uint64_t>(f.queue.done)},
                           {"failed", static_cast<std::uint64_t>(f.queue.failed)},
                           {"queued", static_cast<std::uint64_t>(f.queue.queued)},
                           {"queuedBytes", static_cast<std::uint64_t>(f.queue.queued_bytes)}};
  v["server"] = f.settings.server;
  v["service"] = f.service ? json::Value(*f.service) : json::Value(nullptr);
  v["watches"] = std::move(watches);
  out.print(json::dump_pretty(v) + "\n");
  return {};
}

// The labels are padded to one width so the values line up. Outside text goes through
// escape_controls, while the service state and the numbers are printed as they are.
void print_text(const StatusFacts& f, const std::filesystem::path& data_dir, Output& out) {
  out.print("Data folder : " + escape_controls(path_to_text(data_dir)) + "\n");
  out.print("Server      : " + escape_controls(f.settings.server) + "\n");
  // A name shows only when a token exists. With a token, a missing instrument section or an unset
  // name shows "-", and an empty name shows nothing.
  std::string instrument = "not enrolled";
  if (f.enrolled) {
    instrument = f.settings.instrument && f.settings.instrument->name ? *f.settings.instrument->name : "-";
  }
  std::string pending = f.pending ? "  (enrolment code waiting for the service)" : "";
  // The damage advice replaces the waiting note and does not add to it.
  if (f.pending_damaged) pending = "  (" + damaged_pending_advice(pending_enrolment_path(data_dir)) + ")";
  out.print("Instrument  : " + escape_controls(instrument) + escape_controls(pending) + "\n");
  out.print("Service     : " + f.service.value_or("not installed") + "\n");
  out.print(fmt::format("Folders     : {}\n", f.settings.watches.size()));
  for (const WatchConfig& watch : f.settings.watches) {
    out.print(fmt::format("  {} ({})\n", escape_controls(path_to_text(watch.folder)), effective_mode_name(watch)));
  }
  // The error takes the place of the counts, since zeros would read as an empty queue.
  if (f.queue_error) {
    out.print("Queue       : cannot be read: " + escape_controls(*f.queue_error) + "\n");
  } else {
    out.print(fmt::format("Queue       : {} waiting ({} bytes), {} failed, {} uploaded\n",
                          static_cast<std::uint64_t>(f.queue.queued), static_cast<std::uint64_t>(f.queue.queued_bytes),
                          static_cast<std::uint64_t>(f.queue.failed), static_cast<std::uint64_t>(f.queue.done)));
  }
  if (!f.last) return;
  const json::Value& last = *f.last;
  std::string at = "-";
  bool ok = false;
  // A snapshot that is not an object, or one whose "at" or "heartbeatOk" has the wrong type, still
  // prints the line, with "-" and "server not reached".
  if (last.is_object()) {
    if (auto it = last.find("at"); it != last.end() && it->is_string()) at = it->get<std::string>();
    if (auto it = last.find("heartbeatOk"); it != last.end() && it->is_boolean()) ok = it->get<bool>();
  }
  out.print("Heartbeat   : " + escape_controls(at) + " (" + (ok ? "ok" : "server not reached") + ")\n");
  // Printed in this fixed order, each one only when status_text finds a string.
  static constexpr std::array<std::pair<const char*, const char*>, 3> kLines{{
      {"revoked", "REVOKED     : "},
      {"pausedReason", "Paused      : "},
      {"lastError", "Last error  : "},
  }};
  for (const auto& [key, label] : kLines) {
    if (auto text = status_text(last, key)) out.print(label + escape_controls(*text) + "\n");
  }
}

}  // namespace

Result<void> cmd_status(const Status& args, const std::filesystem::path& data_dir, Output& out,
                        platform::ServiceManager& services) {
  // Both output forms come from the same gathered facts, so text and JSON cannot disagree on what
  // was read.
  VI_ASSIGN(facts, gather(data_dir, services));
  if (args.json) return print_json(facts, data_dir, out);
  print_text(facts, data_dir, out);
  return {};
}

// Failed rows are listed together with queued ones; args.done lists only done rows. Order and
// limit come from list_items: the tests show newest first, and a zero limit prints nothing.
Result<void> cmd_queue_list(const List& args, const std::filesystem::path& data_dir, Output& out) {
  VI_ASSIGN(store, open_queue_store(queue_path(data_dir)));
  static constexpr std::array<ItemState, 2> kWaiting{ItemState::Queued, ItemState::Failed};
  static constexpr std::array<ItemState, 1> kDone{ItemState::Done};
  VI_ASSIGN(items, args.done ? store->list_items(kDone, args.limit) : store->list_items(kWaiting, args.limit));
  for (const QueueItem& item : items) out.print(queue_list_line(item));
  return {};
}

// The size is cast to uint64, so a negative stored size prints as its unsigned 64-bit value; for
// example -1 prints as 18446744073709551615.
std::string queue_list_line(const QueueItem& item) {
  std::string error = item.last_error ? "  (" + escape_controls(*item.last_error) + ")" : "";
  return fmt::format("#{:<6} {:<10} {:>12}  {}  {}{}\n", item.id, item_state_text(item.state),
                     static_cast<std::uint64_t>(item.size), item.detected_at, escape_controls(item.remote_path),
                     error);
}

Result<void> cmd_queue_retry(const Retry& args, const std::filesystem::path& data_dir, Output& out) {
  VI_ASSIGN(store, open_queue_store(queue_path(data_dir)));
  // An empty id list becomes nullopt, which retry_failed takes as every failed row. The printed
  // count is what it reports, so duplicate ids and rows that are not failed add nothing.
  std::optional<std::vector<std::int64_t>> ids;
  if (!args.ids.empty()) ids = args.ids;
  VI_ASSIGN(changed, store->retry_failed(ids));
  out.print(fmt::format("{} file(s) back in the queue.\n", changed));
  return {};
}

}  // namespace vi
