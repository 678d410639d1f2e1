// A fake instrument API server for tests: real HTTP on 127.0.0.1 at a random
// port, inside the test process.
//
// Every request is recorded (method, path, raw query, headers, body). A
// request is answered from the script when an answer is queued for its route
// (or for any route), else by the API's own rules:
//   POST /api/instrument/enroll          one-time codes -> token and settings
//   GET  /api/instrument/config          {"instrument": settings}
//   POST /api/instrument/heartbeat       {"instrument": settings}
//   PUT  /api/instrument/upload          stores the bytes, checks x-vestrana-sha256
//   POST /api/instrument/upload/multipart  action create / complete / abort
//   PUT  /api/instrument/upload/multipart  one part (multipartId, uploadId, partNumber)
//   GET  /api/instrument/upload/multipart  resume: the parts held so far
// Every route but the enrolment wants "Authorization: Bearer {token}".
// Error answers use the codes of the real server (INVALID_TOKEN, INVALID_CODE,
// CHECKSUM_MISMATCH, UPLOAD_NOT_FOUND, PART_OUT_OF_RANGE, PART_EXCEEDS_SIZE,
// SIZE_MISMATCH, UPLOAD_ID_REUSED, ...), and set_hold() answers every upload
// call with a hold code.
//
// Faults are scripted answers: any status with code, message and Retry-After,
// a delay before the answer, a body cut in the middle, a stall in the middle
// of a body, any body (empty, malformed, deeply nested, with a byte-order
// mark), a redirect. A fault storm (set_faults) answers a seeded random share
// of the API calls (all but the enrolment) with faults of every kind.
//
// Calls that a correct client never makes are recorded as protocol errors
// (protocol_errors): a part sent again after a resume listed it, a part of
// the wrong length or out of range, a completion list that differs from the
// parts held or that does not add up to the file, an upload id used again for
// other contents, a single upload whose bytes do not match its checksum or
// that exceeds singlePutMaxBytes, a request that lacks what the API requires.
//
// All members are thread-safe. The destructor stops the server; a handler
// that is still waiting out a scripted delay is released at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vi::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  // The first value of a header (case-insensitive name), or "" when absent.
  std::string header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // A decoded query parameter, or "" when absent.
  std::string param(std::string_view name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Retry-After", "120"}
  std::string content_type = "application/json";              // "" sends none
  // Wait this long before answering (released early when the server stops).
  std::chrono::milliseconds delay{0};
  // Announce the whole body's length but send only this many bytes, then
  // close the connection.
  std::optional<std::size_t> cut_after;
  // Send the first half of the body, wait this long, then the rest.
  std::chrono::milliseconds stall{0};
  // How many requests this answer serves; 0 means every request from now on.
  int times = 1;

  // A JSON (or any) body with a status.
  static ScriptedAnswer json(int status, std::string body);
  // An error body {"code": ..., "message": ...}, with Retry-After when given.
  static ScriptedAnswer error(int status, std::string code, std::string message,
                              std::optional<std::string> retry_after = std::nullopt);
  // A redirect to `location`.
  static ScriptedAnswer redirect(int status, std::string location);
};

// One file held by the fake server.
struct StoredFile {
  std::string bytes;
  std::string sha256;
  std::string upload_id;
  std::string source_mtime;
  bool multipart = false;
};

// One new version that the server stored (a replayed upload is none).
struct StoreEvent {
  std::string path;
  std::string sha256;
  std::string upload_id;
  std::uint64_t size = 0;
  bool multipart = false;
};

// A fault storm: each API call but the enrolment meets a fault with
// probability `share`, the kind chosen uniformly from FakeServer::fault_kinds().
struct FaultPlan {
  double share = 0;
  std::uint64_t seed = 1;
  // How long a late answer waits after the call was processed: longer than
  // the client's time-out.
  std::chrono::milliseconds late{5000};
  // How long a quota hold, once it begins, holds every upload call.
  std::chrono::milliseconds quota_hold{2000};
  // Retry-After sent with a 5xx answer that carries one (seconds).
  int retry_after_secs = 1;
};

class FakeServer {
 public:
  // Listens on 127.0.0.1 at `port`, or at a free port chosen by the system
  // when it is 0. When the port cannot be had, port() is -1 and nothing runs.
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base_url() const;
  int port() const { return port_; }

  // --- script ---------------------------------------------------------------
  // Queues an answer for requests with this method and path (such as "PUT",
  // "/api/instrument/upload/multipart"); queued answers are used in order.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  // Queues an answer for the next request of any route (taken before the
  // per-route queues).
  void script_any(ScriptedAnswer answer);
  void clear_script();

  // Consulted first for every request, on the thread that serves it, outside
  // the server's lock: when it returns true it has answered the request, which
  // is then neither recorded nor answered by the script or the rules. It may
  // block (to hold a request back); it must return before the server stops.
  using Interceptor = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void set_interceptor(Interceptor interceptor);

  // --- state behind the API's rules -----------------------------------------
  void set_token(std::string token);  // default "test-token"
  // A one-time code that enrols as `token` with these settings.
  void add_enrolment_code(std::string code, std::string token, nlohmann::json instrument = nlohmann::json::object());
  // The settings answered by config and heartbeat (null: {"instrument":null}).
  void set_instrument(nlohmann::json instrument);
  // Part size and part limit of new multipart uploads (max_parts 0: none sent).
  void set_multipart_limits(std::uint64_t part_size, std::uint64_t max_parts);
  // Every upload call answers with this status and code until cleared
  // (e.g. 402 "QUOTA_EXCEEDED", 423 "PAUSED"); an empty code clears it.
  void set_hold(int status, std::string code);

  // --- what happened --------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests were recorded; false after `bound`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  void clear_requests();
  // Whether recorded requests keep their bodies (default true); benchmarks
  // that send hundreds of megabytes turn it off.
  void set_keep_request_bodies(bool keep);

  std::optional<StoredFile> stored(const std::string& path) const;
  std::size_t stored_count() const;
  // The paths of the files held, in byte order.
  std::vector<std::string> stored_paths() const;
  // Multipart uploads that are open (created, neither completed nor aborted).
  std::vector<std::string> open_multiparts() const;
  // Part numbers held for an open multipart upload.
  std::vector<std::uint64_t> held_parts(const std::string& multipart_id) const;
  std::vector<std::string> aborted_multiparts() const;
  // Every new version stored, in order.
  std::vector<StoreEvent> stores() const;
  // Calls that a correct client never makes, described, in order.
  std::vector<std::string> protocol_errors() const;

  // --- fault storm -------------------------------------------------------------
  // Starts a storm with this plan (a share of 0 ends it; a quota hold already
  // begun still lifts at its time).
  void set_faults(FaultPlan plan);
  // The names of the fault kinds: "500", "500 retry-after", "502",
  // "502 retry-after", "503", "503 retry-after", "drop before", "drop after",
  // "cut body", "late answer", "malformed json", "nested json", "quota hold".
  static const std::vector<std::string>& fault_kinds();
  // How many faults of each kind were injected (kinds never chosen absent).
  std::map<std::string, std::uint64_t> faults_injected() const;

 private:
  struct Multipart {
    std::string upload_id;
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    std::string source_mtime;
    std::uint64_t part_size = 0;
    std::uint64_t max_parts = 0;
    std::map<std::uint64_t, std::pair<std::string, std::string>> parts;  // number -> (etag, bytes)
    std::vector<std::uint64_t> listed;  // the part numbers of the last resume answer
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void answer_scripted(ScriptedAnswer answer, httplib::Response& res);
  std::optional<ScriptedAnswer> take_script(const std::string& method, const std::string& path);
  void apply_rules(RecordedRequest& rec, httplib::Response& res);
  void wait_or_stop(std::chrono::milliseconds duration);
  // The fault for this call, or "" (under mu_).
  std::string pick_fault(const RecordedRequest& rec);
  // Answers with `fault` (kind names of fault_kinds()).
  void inject(const std::string& fault, RecordedRequest& rec, httplib::Response& res);
  void protocol_error(std::string what);  // under mu_

  nlohmann::json upload_record(const StoredFile& file, const std::string& path) const;
  void rule_upload(RecordedRequest& rec, httplib::Response& res);
  void rule_multipart_post(RecordedRequest& rec, httplib::Response& res);
  void rule_part(RecordedRequest& rec, httplib::Response& res);
  void rule_resume(RecordedRequest& rec, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  Interceptor interceptor_;  // under mu_
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  bool keep_bodies_ = true;
  std::vector<ScriptedAnswer> any_script_;
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedAnswer>> route_script_;

  std::string token_ = "test-token";
  std::map<std::string, std::pair<std::string, nlohmann::json>> codes_;
  nlohmann::json instrument_ = nlohmann::json::object();
  std::uint64_t part_size_ = 5u << 20;
  std::uint64_t max_parts_ = 10000;
  int hold_status_ = 0;
  std::string hold_code_;
  std::map<std::string, StoredFile> stored_;
  std::map<std::string, std::string> upload_paths_;  // upload id -> path stored under it
  std::map<std::string, Multipart> multiparts_;
  std::vector<std::string> aborted_;
  std::uint64_t next_id_ = 1;
  std::vector<StoreEvent> stores_;
  std::vector<std::string> protocol_errors_;

  FaultPlan faults_;
  std::mt19937_64 fault_random_;
  std::map<std::string, std::uint64_t> faults_injected_;
  std::optional<std::chrono::steady_clock::time_point> quota_until_;
};

}  // namespace vi::testing
