/*
 * Starts the build's agent and fake-server executables as child processes for end-to-end tests and
 * talks to them. run_agent_program runs the agent to its end, enrol_and_watch chains enroll, a
 * config edit and watch add, and queue_rows reads the agent's queue database directly.
 * FakeServerProcess spawns the server, waits for it to write its address into a file in its own
 * temporary folder, then reaches it over HTTP. AgentProcess holds a background agent, and
 * whichever of its stop, wait, interrupt, running or kill calls sees it end empties child_, so
 * later calls give -1, false or nothing.
 */
#include "program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "testing/built_program.h"
#include "testing/cpp_httplib.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/wine_start.h"

namespace vi::e2e {

std::filesystem::path built_program(const std::string& name) { return testing::built_program(name); }

platform::ProcessOutput run_agent_program(const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> all{{"VESTRANA_INSTRUMENT_DIR", ""}, {"VESTRANA_BACKEND_URL", ""}};
  for (const auto& [name, value] : env) {
    std::erase_if(all, [&](const auto& e) { return e.first == name; });
    all.emplace_back(name, value);
  }
  auto run = testing::start_past_wine_hiccups(
      [&] { return platform::run_process(built_program("vestrana-instrument"), args, all); });
  // A failure to start at all is reported as exit code -1 with the error chain in err, so callers
  // check exit_code alone.
  if (!run) return platform::ProcessOutput{-1, "", "could not run the program: " + run.error().chain()};
  return *run;
}

std::string enrol_and_watch(const std::filesystem::path& data_dir, const std::string& server, const std::string& code,
                            const std::filesystem::path& folder,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string data = path_to_text(data_dir);
  auto enrolled = run_agent_program({"enroll", code, "--server", server, "--data-dir", data}, env);
  if (enrolled.exit_code != 0) return "enroll: " + enrolled.err;
  // config.json is read only after enroll succeeded; settle_secs 1 shortens the wait before a file
  // counts as finished.
  auto config = load_config(config_path(data_dir));
  if (!config) return "load config.json: " + config.error().chain();
  config->settle_secs = 1;
  if (auto saved = save_config(config_path(data_dir), *config); !saved) return "save config.json: " + saved.error().chain();
  auto watched = run_agent_program({"watch", "add", path_to_text(folder), "--data-dir", data}, env);
  // Each step returns its first failure prefixed by the step's name; "" means all three steps
  // succeeded.
  return watched.exit_code == 0 ? "" : "watch add: " + watched.err;
}

std::vector<QueueItem> queue_rows(const std::filesystem::path& data_dir) {
  const std::filesystem::path db = queue_path(data_dir);
  auto store = open_queue_store(db);
  if (!store) {
    ADD_FAILURE() << "the queue's rows: " << store.error().chain();
    return {};
  }
  // All five states are passed so that no row is filtered out; 1'000'000 is only a cap on the row
  // count.
  static constexpr ItemState kAll[] = {ItemState::Queued, ItemState::Done, ItemState::Failed, ItemState::Skipped,
                                       ItemState::Superseded};
  auto items = (*store)->list_items(kAll, 1'000'000);
  if (!items) {
    ADD_FAILURE() << "the queue's rows: " << items.error().chain();
    return {};
  }
  return std::move(*items);
}

FakeServerProcess::FakeServerProcess(const std::vector<std::string>& extra_args) {
  // Seeded once and shared by every instance, so each server in one test binary gets a folder name
  // of its own.
  static std::mt19937_64 random{std::random_device{}()};
  folder_ = std::filesystem::temp_directory_path() / ("vi-fake-server-" + std::to_string(random()));
  std::filesystem::create_directories(folder_);
  const std::filesystem::path address_file = folder_ / "address";
  std::vector<std::string> args{"--address-file", address_file.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto child = testing::start_past_wine_hiccups(
      [&] { return platform::spawn_process(built_program("vestrana-fake-server"), args, {}, folder_ / "output"); });
  if (!child) {
    ADD_FAILURE() << "start the fake server: " << child.error().chain();
    return;
  }
  child_.emplace(std::move(*child));
  // The address appears once the server listens; a loaded machine may take a while.
  testing::eventually(
      [&] {
        // Polled every 10 ms for up to 60 s; on timeout url_ stays empty, which stop, get and post
        // treat as a server that is not running.
        url_ = testing::read_bytes_if_present(address_file).value_or("");
        return !url_.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  if (url_.empty()) ADD_FAILURE() << "the fake server did not come up: " << testing::read_bytes(folder_ / "output");
}

int FakeServerProcess::stop() {
  if (!child_) return -1;
  // With a URL, POST /fake/stop asks the server to end itself; without one it cannot be asked, so
  // it is killed and wait reports how it ended.
  if (!url_.empty()) {
    httplib::Client client(url_);
    client.set_connection_timeout(std::chrono::seconds(30));
    (void)client.Post("/fake/stop");
  } else {
    ignore_error(child_->kill(), "the wait below tells how it ended");
  }
  auto code = child_->wait();
  child_.reset();
  return code ? *code : -1;
}

json::Value FakeServerProcess::get(const std::string& path) const {
  if (url_.empty()) {
    ADD_FAILURE() << "GET " << path << ": the fake server is not running";
    return nullptr;
  }
  httplib::Client client(url_);
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::seconds(60));
  auto res = client.Get(path);
  if (!res) {
    ADD_FAILURE() << "GET " << path << ": no answer: " << httplib::to_string(res.error());
    return nullptr;
  }
  if (res->status != 200) {
    ADD_FAILURE() << "GET " << path << ": status " << res->status << ": " << res->body;
    return nullptr;
  }
  // With the third argument false, a body that is not JSON comes back as a discarded value instead
  // of throwing.
  json::Value answer = json::Value::parse(res->body, nullptr, false);
  if (answer.is_discarded()) {
    ADD_FAILURE() << "GET " << path << ": no JSON: " << res->body;
    return nullptr;
  }
  return answer;
}

std::vector<json::Value> FakeServerProcess::files() const {
  const json::Value answer = get("/fake/files");
  // get already recorded the failure when it returned null.
  if (answer.is_null()) return {};
  if (!answer.is_object() || !answer.contains("files") || !answer["files"].is_array()) {
    ADD_FAILURE() << "GET /fake/files: no list of files: " << answer.dump();
    return {};
  }
  return answer["files"].get<std::vector<json::Value>>();
}

bool FakeServerProcess::post(const std::string& path) const {
  if (url_.empty()) return false;
  httplib::Client client(url_);
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::seconds(60));
  auto res = client.Post(path);
  // A transport failure or a non-200 status gives false; unlike get, this adds no test failure.
  return res && res->status == 200;
}

FakeServerProcess::~FakeServerProcess() {
  if (child_) {
    ignore_error(child_->kill(), "clean-up: it may have ended already");
    ignore_error(child_->wait(), "clean-up: reaped only");
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace vi::e2e

namespace vi::e2e {

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, std::filesystem::path output)
    : AgentProcess({}, args, env, std::move(output)) {}

// The launcher's first element is run; its other elements, the program's path and then `args`
// follow. For example, launcher {"sh","-c","exec \"$@\"","sh"} with args {"run"} spawns sh with
// {"-c","exec \"$@\"","sh","/path/vestrana-instrument","run"}.
AgentProcess::AgentProcess(const std::vector<std::string>& launcher, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, std::filesystem::path output)
    : output_(std::move(output)) {
  std::vector<std::pair<std::string, std::string>> all{{"VESTRANA_INSTRUMENT_DIR", ""}, {"VESTRANA_BACKEND_URL", ""}};
  for (const auto& [name, value] : env) {
    std::erase_if(all, [&](const auto& e) { return e.first == name; });
    all.emplace_back(name, value);
  }
  const std::filesystem::path program = built_program("vestrana-instrument");
  auto child = testing::start_past_wine_hiccups([&] {
    if (launcher.empty()) return platform::spawn_process(program, args, all, output_);
    std::vector<std::string> rest(launcher.begin() + 1, launcher.end());
    rest.push_back(path_to_text(program));
    rest.insert(rest.end(), args.begin(), args.end());
    return platform::spawn_process(launcher.front(), rest, all, output_);
  });
  // If spawning fails, child_ stays empty: started() is false and every other method returns -1 or
  // false.
  if (child) child_.emplace(std::move(*child));
}

int AgentProcess::request_stop_and_wait() {
  // When the stop request cannot be sent, -1 is returned at once without waiting.
  if (!child_ || !child_->request_stop()) return -1;
  return wait_for_exit();
}

int AgentProcess::wait_for_exit() {
  if (!child_) return -1;
  auto code = child_->wait_for(std::chrono::seconds(180));
  // An error, or an empty inner value (still running after 180 s), gives -1 and keeps child_, so a
  // later kill or the destructor still ends it.
  if (!code || !*code) return -1;
  child_.reset();
  return **code;
}

AgentProcess::~AgentProcess() { kill(); }

std::string AgentProcess::output() const { return testing::read_bytes(output_); }

int AgentProcess::interrupt_and_wait() {
  if (!child_ || !child_->interrupt()) return -1;
  auto code = child_->wait_for(std::chrono::seconds(180));
  if (!code || !*code) return -1;
  child_.reset();
  return **code;
}

bool AgentProcess::running() {
  if (!child_) return false;
  // A zero timeout only polls; an empty inner value means it still runs, and an error counts as an
  // end with -1.
  auto code = child_->wait_for(std::chrono::milliseconds(0));
  if (code && !*code) return true;
  ended_with_ = code ? **code : -1;
  child_.reset();
  return false;
}

bool AgentProcess::pause() { return child_ && child_->pause(); }

bool AgentProcess::resume() { return child_ && child_->resume(); }

void AgentProcess::kill() {
  if (!child_) return;
  ignore_error(child_->kill(), "clean-up: it may have ended already");
  ignore_error(child_->wait(), "clean-up: reaped only");
  child_.reset();
}

}  // namespace vi::e2e
