// vestrana-fake-server: the fake instrument API server of the tests as a
// program of its own, for end-to-end tests and the demo. It listens on
// 127.0.0.1 only, prints its address ("http://127.0.0.1:PORT") as its first
// line on standard output (and writes it to --address-file when given), and
// runs until POST /fake/stop or until it is killed. (A POST needs a body or
// "Content-Length: 0": curl -d '' ...; without either the server waits for
// the body until the connection closes.)
//
// The instrument API is served by the rules of testing/fake_server.h:
// enrolment with the codes given by --code (or added later), settings and
// heartbeats, single uploads and multipart uploads. Routes of its own, never
// recorded among the API requests:
//   GET  /fake/files       {"files":[{"path","size","sha256","multipart","uploadId"}]}, by path
//   GET  /fake/files.txt   one line per file: "{sha256}  {size}  {path}"
//   GET  /fake/requests    [{"method","path","query","bodySize","remotePort"}] of the API requests so far
//   GET  /fake/multiparts  {"open":[{"multipartId","parts":[numbers]}],"aborted":[ids]}
//   GET  /fake/stores      {"stores":[{"path","sha256","uploadId","size","multipart"}]}: every new
//                          version stored, in order (replays are none)
//   GET  /fake/protocol-errors  {"errors":[texts]}: calls a correct client never makes
//   POST /fake/faults?share=S&seed=N[&late-ms=MS][&hold-ms=MS][&retry-after=SECS]
//                          a fault storm on that share (0 to 1) of the API calls, seeded;
//                          share=0 ends it (see testing/fake_server.h for the kinds)
//   GET  /fake/faults      {"injected":{kind: count}}
//   POST /fake/codes?code=CODE[&token=T]    one more enrolment code (enrolling as T)
//   POST /fake/token?value=T                only T is accepted from now on (the old token
//                                           is revoked)
//   POST /fake/hold-parts?after=N           let N more part uploads through, then hold the
//                                           following ones unanswered (to kill a client mid-upload)
//   GET  /fake/held        {"held": number of part uploads waiting}
//   POST /fake/release     answer the held part uploads (by the rules) and hold no more
//   POST /fake/stop        stop and exit 0
#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "testing/cpp_httplib.h"
#include "testing/fake_server.h"

namespace {

using nlohmann::json;
using vi::testing::FakeServer;

constexpr const char* kPartRoute = "/api/instrument/upload/multipart";

// Holds part uploads back on request, and tells the main thread to stop.
class Control {
 public:
  // Holds a part upload while holding is on and no passes are left.
  void maybe_hold(const httplib::Request& req) {
    if (req.method != "PUT" || req.path != kPartRoute) return;
    std::unique_lock lock(mu_);
    if (!pass_left_) return;
    if (*pass_left_ > 0) {
      --*pass_left_;
      return;
    }
    ++held_;
    cv_.wait(lock, [&] { return !pass_left_ || stopping_; });
    --held_;
    cv_.notify_all();
  }
  void hold_after(std::uint64_t n) {
    std::lock_guard lock(mu_);
    pass_left_ = n;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      pass_left_.reset();
    }
    cv_.notify_all();
  }
  std::uint64_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      pass_left_.reset();
    }
    cv_.notify_all();
  }
  void wait_for_stop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }
  // Waits until no request is held any more.
  void wait_unheld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == 0; });
  }
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::uint64_t> pass_left_;  // none: nothing is held
  std::uint64_t held_ = 0;
  bool stopping_ = false;
};

// Bodies are not kept (the demo sends megabytes); their announced length is.
std::uint64_t body_size(const vi::testing::RecordedRequest& r) {
  const std::string length = r.header("Content-Length");
  return length.empty() ? r.body.size() : std::stoull(length);
}

void send(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

bool admin(FakeServer& server, Control& control, const json& instrument, const httplib::Request& req,
           httplib::Response& res) {
  if (!req.path.starts_with("/fake/")) return false;
  const std::string route = req.path.substr(6);
  if (req.method == "GET" && (route == "files" || route == "files.txt")) {
    json files = json::array();
    std::string text;
    for (const std::string& path : server.stored_paths()) {
      auto file = server.stored(path);
      if (!file) continue;
      files.push_back(json{{"path", path},
                           {"size", file->bytes.size()},
                           {"sha256", file->sha256},
                           {"multipart", file->multipart},
                           {"uploadId", file->upload_id}});
      text += file->sha256 + "  " + std::to_string(file->bytes.size()) + "  " + path + "\n";
    }
    if (route == "files") {
      send(res, json{{"files", files}});
    } else {
      res.set_content(text, "text/plain; charset=utf-8");
    }
  } else if (req.method == "GET" && route == "requests") {
    json out = json::array();
    for (const auto& r : server.requests()) {
      out.push_back(json{{"method", r.method},
                         {"path", r.path},
                         {"query", r.query},
                         {"bodySize", body_size(r)},
                         {"remotePort", r.remote_port}});
    }
    send(res, out);
  } else if (req.method == "GET" && route == "multiparts") {
    json open = json::array();
    for (const std::string& id : server.open_multiparts()) {
      open.push_back(json{{"multipartId", id}, {"parts", server.held_parts(id)}});
    }
    send(res, json{{"open", open}, {"aborted", server.aborted_multiparts()}});
  } else if (req.method == "GET" && route == "stores") {
    json stores = json::array();
    for (const auto& e : server.stores()) {
      stores.push_back(json{{"path", e.path},
                            {"sha256", e.sha256},
                            {"uploadId", e.upload_id},
                            {"size", e.size},
                            {"multipart", e.multipart}});
    }
    send(res, json{{"stores", stores}});
  } else if (req.method == "GET" && route == "protocol-errors") {
    send(res, json{{"errors", server.protocol_errors()}});
  } else if (req.method == "POST" && route == "faults" && req.has_param("share") && req.has_param("seed")) {
    vi::testing::FaultPlan plan;
    plan.share = std::stod(req.get_param_value("share"));
    plan.seed = std::stoull(req.get_param_value("seed"));
    if (req.has_param("late-ms")) plan.late = std::chrono::milliseconds(std::stoll(req.get_param_value("late-ms")));
    if (req.has_param("hold-ms")) {
      plan.quota_hold = std::chrono::milliseconds(std::stoll(req.get_param_value("hold-ms")));
    }
    if (req.has_param("retry-after")) plan.retry_after_secs = std::stoi(req.get_param_value("retry-after"));
    server.set_faults(plan);
    send(res, json{{"faults", true}});
  } else if (req.method == "GET" && route == "faults") {
    send(res, json{{"injected", server.faults_injected()}});
  } else if (req.method == "POST" && route == "codes" && req.has_param("code")) {
    const std::string token = req.has_param("token") ? req.get_param_value("token") : "fake-token";
    server.add_enrolment_code(req.get_param_value("code"), token, instrument);
    send(res, json{{"added", true}});
  } else if (req.method == "POST" && route == "token" && req.has_param("value")) {
    server.set_token(req.get_param_value("value"));
    send(res, json{{"token", true}});
  } else if (req.method == "POST" && route == "hold-parts" && req.has_param("after")) {
    control.hold_after(std::stoull(req.get_param_value("after")));
    send(res, json{{"holding", true}});
  } else if (req.method == "GET" && route == "held") {
    send(res, json{{"held", control.held()}});
  } else if (req.method == "POST" && route == "release") {
    control.release();
    send(res, json{{"released", true}});
  } else if (req.method == "POST" && route == "stop") {
    control.stop();
    send(res, json{{"stopping", true}});
  } else {
    res.status = 404;
    send(res, json{{"code", "NOT_FOUND"}, {"message", "no such route"}});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A fake Vestrana instrument API on 127.0.0.1, for tests and the demo.", "vestrana-fake-server"};
  int port = 0;
  std::string address_file;
  std::vector<std::string> codes;
  std::string name = "Fake instrument";
  std::uint64_t single_put_max = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t part_size = 5u << 20;
  std::uint64_t max_parts = 10000;
  app.add_option("--port", port, "Port on 127.0.0.1 (0: any free port)")->capture_default_str();
  app.add_option("--address-file", address_file, "Also write the address to this file once listening");
  app.add_option("--code", codes, "A one-time enrolment code (repeatable)");
  app.add_option("--name", name, "The instrument's name in its settings")->capture_default_str();
  app.add_option("--single-put-max", single_put_max, "singlePutMaxBytes of the settings (0: none sent)");
  app.add_option("--max-file-bytes", max_file_bytes, "maxFileBytes of the settings (0: none sent)");
  app.add_option("--part-size", part_size, "Part size of multipart uploads")->capture_default_str();
  app.add_option("--max-parts", max_parts, "Part limit of multipart uploads (0: none sent)")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  json instrument{{"id", 1}, {"name", name}};
  json limits = json::object();
  if (single_put_max != 0) limits["singlePutMaxBytes"] = single_put_max;
  if (max_file_bytes != 0) limits["maxFileBytes"] = max_file_bytes;
  if (!limits.empty()) instrument["limits"] = limits;

  // Before the server, so that it outlives every server thread that uses it.
  Control control;
  FakeServer server(port);
  if (server.port() < 0) {
    std::cerr << "error: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  server.set_token("fake-token");
  server.set_instrument(instrument);
  server.set_multipart_limits(part_size, max_parts);
  server.set_keep_request_bodies(false);
  for (const std::string& code : codes) server.add_enrolment_code(code, "fake-token", instrument);
  server.set_interceptor([&](const httplib::Request& req, httplib::Response& res) {
    if (admin(server, control, instrument, req, res)) return true;
    control.maybe_hold(req);
    return false;
  });

  const std::string url = server.base_url();
  std::cout << url << std::endl;
  if (!address_file.empty()) {
    if (auto written = vi::platform::write_atomic(address_file, url); !written) {
      std::cerr << "error: write " << address_file << ": " << written.error().chain() << "\n";
      return 1;
    }
  }
  control.wait_for_stop();
  control.wait_unheld();
  return 0;
}
