#include "testing/fake_server.h"

#include <algorithm>
#include <charconv>

#include "platform/server_socket.h"
#include "testing/cpp_httplib.h"
#include "testing/eventually.h"
#include "upload/hash.h"

namespace vi::testing {

namespace {

using nlohmann::json;

// ASCII-only lowering, independent of the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares header names without regard to case.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component: '+' becomes a space and %XX becomes a byte. A '%' not followed by
// two hex digits is kept as it is. Example: "a+b%2Fc" gives "a b/c".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The whole text must be digits. "", "12x" and "-1" all give nullopt, and from_chars also rejects
// values too large for 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  send_json(res, status, json{{"code", code}, {"message", message}});
}

}  // namespace

// --- recorded requests ---------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  // The first header of that name wins. A missing header and an empty one both give an empty
  // string.
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return {};
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

std::string RecordedRequest::param(std::string_view name) const {
  // Walks the query pair by pair and returns the first pair whose decoded name matches. A name
  // without '=' has an empty value. Example: for "path=a%20b&x", param("path") is "a b" and
  // param("x") is "".
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
  }
  return {};
}

// --- scripted answers ----------------------------------------------------------

ScriptedAnswer ScriptedAnswer::json(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::error(int status, std::string code, std::string message,
                                     std::optional<std::string> retry_after) {
  ScriptedAnswer a;
  a.status = status;
  a.body = nlohmann::json{{"code", code}, {"message", message}}.dump();
  // Retry-After is added only when a value is given.
  if (retry_after) a.headers.emplace_back("Retry-After", *retry_after);
  return a;
}

ScriptedAnswer ScriptedAnswer::redirect(int status, std::string location) {
  ScriptedAnswer a;
  a.status = status;
  // An empty content type makes answer_scripted set the body directly instead of through
  // set_content.
  a.content_type.clear();
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

// --- server --------------------------------------------------------------------

FakeServer::FakeServer(int port) : server_(std::make_unique<httplib::Server>()) {
  // The tests start programs while the server runs.
  platform::accept_connections_not_inherited();
  // One handler serves every path for GET, POST and PUT. Routing happens in apply_rules, so an
  // unknown route gets the API's JSON 404 rather than httplib's.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  // Without TCP_NODELAY an answer written as headers and then body waits for
  // the client's delayed acknowledgement (tens of milliseconds each time).
  server_->set_tcp_nodelay(true);
  // One connection serves a whole test or benchmark, as a real server's would.
  server_->set_keep_alive_max_count(100000);
  // Stopping waits for every idle kept-alive connection to time out, and some
  // clients keep theirs open after they are done: keep the wait short.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(std::chrono::seconds(30));
  server_->set_write_timeout(std::chrono::seconds(30));
  // A given port must be this server's alone: httplib's default options let
  // a second server share it on Linux (SO_REUSEPORT).
  if (port != 0) server_->set_socket_options([](auto) {});
  // Port 0 takes any free port. If the bind fails, port_ ends up below zero and no thread is
  // started.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ < 0) return;
  // listen_after_bind runs the accept loop on this thread until stop() is called.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections queued before the loop runs are accepted, so requests may
  // start at once; but stop() only ends a loop that is running, so wait for
  // it (httplib offers no notification).
  eventually([&] { return server_->is_running(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

// stopping_ is set and waiters are woken first, so a handler sleeping in wait_or_stop returns.
// Otherwise stop() would wait out a scripted delay or stall.
FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::script(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  // Answers for one method and path queue in order. The key is the exact path, without the query.
  route_script_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakeServer::script_any(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  // Answers here are taken before any per-route answer, whatever the request's route.
  any_script_.push_back(std::move(answer));
}

void FakeServer::clear_script() {
  std::lock_guard lock(mu_);
  any_script_.clear();
  route_script_.clear();
}

void FakeServer::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeServer::add_enrolment_code(std::string code, std::string token, nlohmann::json instrument) {
  std::lock_guard lock(mu_);
  codes_[std::move(code)] = {std::move(token), std::move(instrument)};
}

void FakeServer::set_instrument(nlohmann::json instrument) {
  std::lock_guard lock(mu_);
  instrument_ = std::move(instrument);
}

void FakeServer::set_multipart_limits(std::uint64_t part_size, std::uint64_t max_parts) {
  std::lock_guard lock(mu_);
  part_size_ = part_size;
  max_parts_ = max_parts;
}

void FakeServer::set_hold(int status, std::string code) {
  std::lock_guard lock(mu_);
  hold_status_ = status;
  hold_code_ = std::move(code);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // handle notifies cv_ after each recorded request. The call returns false if fewer than n
  // requests arrived within bound.
  return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void FakeServer::set_keep_request_bodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<StoredFile> FakeServer::stored(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = stored_.find(path);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeServer::stored_count() const {
  std::lock_guard lock(mu_);
  return stored_.size();
}

std::vector<std::string> FakeServer::stored_paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& [path, file] : stored_) paths.push_back(path);
  return paths;
}

std::vector<std::string> FakeServer::open_multiparts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, mp] : multiparts_) ids.push_back(id);
  return ids;
}

std::vector<std::uint64_t> FakeServer::held_parts(const std::string& multipart_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> numbers;
  if (const auto it = multiparts_.find(multipart_id); it != multiparts_.end()) {
    for (const auto& [n, part] : it->second.parts) numbers.push_back(n);
  }
  return numbers;
}

std::vector<std::string> FakeServer::aborted_multiparts() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

std::vector<StoreEvent> FakeServer::stores() const {
  std::lock_guard lock(mu_);
  return stores_;
}

std::vector<std::string> FakeServer::protocol_errors() const {
  std::lock_guard lock(mu_);
  return protocol_errors_;
}

// Callers already hold mu_; every call comes from a rule run under apply_rules' lock.
void FakeServer::protocol_error(std::string what) { protocol_errors_.push_back(std::move(what)); }

// --- fault storm ---------------------------------------------------------------

const std::vector<std::string>& FakeServer::fault_kinds() {
  // The kinds pick_fault chooses among and inject dispatches on. A kind starting with '5' is
  // answered with that HTTP status.
  static const std::vector<std::string> kinds{
      "500",      "500 retry-after", "502",        "502 retry-after", "503",         "503 retry-after", "drop before",
      "drop after", "cut body",      "late answer", "malformed json",  "nested json", "quota hold"};
  return kinds;
}

void FakeServer::set_faults(FaultPlan plan) {
  std::lock_guard lock(mu_);
  faults_ = plan;
  // Reseeding makes the same seed and the same order of requests produce the same faults.
  fault_random_.seed(plan.seed);
}

std::map<std::string, std::uint64_t> FakeServer::faults_injected() const {
  std::lock_guard lock(mu_);
  return faults_injected_;
}

std::string FakeServer::pick_fault(const RecordedRequest& rec) {
  // A failed enrolment would end the user's command, not test the agent.
  if (faults_.share <= 0 || rec.path == "/api/instrument/enroll") return {};
  // Example: with share 0.2, about one request in five gets a fault, each kind equally likely.
  if (std::uniform_real_distribution<double>(0, 1)(fault_random_) >= faults_.share) return {};
  const auto& kinds = fault_kinds();
  const std::string& kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(fault_random_)];
  ++faults_injected_[kind];
  // The hold only starts here; apply_rules then answers upload routes with 402 until it expires.
  if (kind == "quota hold") quota_until_ = std::chrono::steady_clock::now() + faults_.quota_hold;
  return kind;
}

void FakeServer::inject(const std::string& fault, RecordedRequest& rec, httplib::Response& res) {
  // The status comes from the first three characters. Example: "503 retry-after" gives 503 with
  // Retry-After set to retry_after_secs.
  if (fault[0] == '5') {  // not processed
    std::optional<std::string> retry_after;
    if (fault.ends_with("retry-after")) {
      std::lock_guard lock(mu_);
      retry_after = std::to_string(faults_.retry_after_secs);
    }
    answer_scripted(ScriptedAnswer::error(std::stoi(fault.substr(0, 3)), "INTERNAL", "injected fault", retry_after),
                    res);
    return;
  }
  // Announces a body and closes the connection after `keep` bytes of it.
  auto cut = [&](std::size_t keep) {
    // The body is shared with the provider, which httplib calls after inject has returned. An
    // empty answer is replaced by "{}" so that at least one byte can be withheld.
    auto body = std::make_shared<std::string>(res.body.empty() ? std::string("{}") : std::move(res.body));
    // keep is capped one byte short of the whole body, so the connection always closes before the
    // announced length is reached. Example: a 10-byte body cut at 5 sends bytes 0..4, then closes.
    keep = std::min(keep, body->size() - 1);
    res.body.clear();
    res.headers.erase("Content-Type");
    res.set_content_provider(body->size(), "application/json",
                             [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < keep) sink.write(body->data() + offset, keep - offset);
                               return false;  // closes the connection
                             });
  };
  if (fault == "drop before") {  // not processed; nothing of an answer but its head
    // Only the status line and headers go out, since cut(0) sends no body bytes.
    res.status = 200;
    res.body = "{}";
    cut(0);
    return;
  }
  apply_rules(rec, res);  // the quota hold, once begun, answers here too
  // For the "drop after" fault the request has taken effect but the client sees no body, so its
  // retry has to be answered as a replay.
  if (fault == "drop after") {
    cut(0);
  } else if (fault == "cut body") {
    cut(res.body.size() / 2);
  } else if (fault == "late answer") {
    std::chrono::milliseconds late;
    {
      std::lock_guard lock(mu_);
      late = faults_.late;
    }
    // The rules' answer is sent after the delay, or sooner if the server is stopping.
    wait_or_stop(late);
  } else if (fault == "malformed json") {
    // Truncated JSON replaces whatever apply_rules answered, though any state change it made
    // stands.
    res.set_content(R"({"upload": {"id": 7, "path": )", "application/json");
  } else if (fault == "nested json") {
    // Well-formed JSON nested 100000 arrays deep.
    res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
  }
}

void FakeServer::wait_or_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // Returns early once stopping_ is set, so a long wait does not hold up the destructor.
  cv_.wait_for(lock, duration, [&] { return stopping_; });
}

std::optional<ScriptedAnswer> FakeServer::take_script(const std::string& method, const std::string& path) {
  // Takes the answer at the front of the queue. times 0 keeps it for every request; otherwise it
  // is removed after its last use. Example: times 2 answers two requests, then the next queued
  // answer applies.
  auto take = [](std::vector<ScriptedAnswer>& queue) -> std::optional<ScriptedAnswer> {
    if (queue.empty()) return std::nullopt;
    ScriptedAnswer answer = queue.front();
    if (answer.times != 0 && --queue.front().times <= 0) queue.erase(queue.begin());
    return answer;
  };
  // Answers for any route are tried before answers for this route.
  if (auto a = take(any_script_)) return a;
  const auto it = route_script_.find({method, path});
  if (it == route_script_.end()) return std::nullopt;
  return take(it->second);
}

void FakeServer::set_interceptor(Interceptor interceptor) {
  std::lock_guard lock(mu_);
  interceptor_ = std::move(interceptor);
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  // A copy, called unlocked: an interceptor may call back into the server.
  // The lock also orders the setting before a request whose client learnt
  // the address from another process, which the threads cannot see.
  const Interceptor interceptor = [&] {
    std::lock_guard lock(mu_);
    return interceptor_;
  }();
  // When an interceptor returns true it has answered itself, and the request is neither recorded
  // nor counted.
  if (interceptor && interceptor(req, res)) return;
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  // The query is kept raw; param decodes it on demand.
  if (const auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not on the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  rec.remote_port = req.remote_port;

  std::optional<ScriptedAnswer> scripted;
  std::string fault;
  {
    std::lock_guard lock(mu_);
    // Without kept bodies, the recorded copy has an empty body, while rec keeps its body for the
    // rules and faults below.
    if (keep_bodies_) {
      requests_.push_back(rec);
    } else {
      std::string body = std::move(rec.body);
      requests_.push_back(rec);
      rec.body = std::move(body);
    }
    scripted = take_script(rec.method, rec.path);
    // A scripted answer takes precedence, and no random number is drawn for it, so the fault
    // sequence is unchanged by scripted requests.
    if (!scripted) fault = pick_fault(rec);
  }
  // Notified after the lock is released; wait_for_requests then sees the new count.
  cv_.notify_all();

  if (!fault.empty()) {
    inject(fault, rec, res);
    return;
  }
  if (scripted) {
    answer_scripted(std::move(*scripted), res);
    return;
  }
  apply_rules(rec, res);  // may take the body
}

void FakeServer::answer_scripted(ScriptedAnswer answer, httplib::Response& res) {
  // The delay runs before any part of the answer is set.
  if (answer.delay.count() > 0) wait_or_stop(answer.delay);
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.headers.emplace(k, v);
  // Either option streams the body through a content provider; otherwise the body is set whole.
  if (answer.cut_after || answer.stall.count() > 0) {
    auto body = std::make_shared<std::string>(std::move(answer.body));
    const std::size_t cut = answer.cut_after.value_or(body->size());
    // half is where the first write stops: at cut_after bytes when cutting, else at half the body
    // for a stall. Example: a 100-byte body with a 2-second stall sends 50 bytes, waits, then
    // sends the other 50.
    const std::size_t half = answer.cut_after ? cut : body->size() / 2;
    const auto stall = answer.stall;
    const bool cutting = answer.cut_after.has_value();
    res.set_content_provider(
        body->size(), answer.content_type.empty() ? "application/octet-stream" : answer.content_type,
        [this, body, half, stall, cutting](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < half) {
            sink.write(body->data() + offset, half - offset);
            if (cutting) return false;  // closes the connection mid-body
            // Returning true after the stall lets httplib call again at offset half for the rest.
            if (stall.count() > 0) wait_or_stop(stall);
            return true;
          }
          sink.write(body->data() + offset, body->size() - offset);
          return true;
        });
    return;
  }
  if (answer.content_type.empty()) {
    // Set directly, so no Content-Type header is added here.
    res.body = std::move(answer.body);
  } else {
    res.set_content(answer.body, answer.content_type);
  }
}

// --- the API's rules -----------------------------------------------------------

nlohmann::json FakeServer::upload_record(const StoredFile& file, const std::string& path) const {
  // A numeric id derived by hashing the upload id, so the same upload id gives the same id within
  // one run.
  const std::uint64_t id = std::hash<std::string>{}(file.upload_id) % 1000000;
  // renamed, unchanged and locked are always false here, and fingerprintId is always null.
  return json{{"id", id},
              {"uploadId", file.upload_id},
              {"requestedPath", path},
              {"path", path},
              {"renamed", false},
              {"size", file.bytes.size()},
              {"sha256", file.sha256},
              {"versionId", "v-" + file.upload_id},
              {"fingerprintId", nullptr},
              {"rawUploadId", "raw-" + file.upload_id},
              {"unchanged", false},
              {"locked", false},
              {"status", "stored"}};
}

// Called without mu_; the lock below guards all API state. rec is non-const because the upload
// rules move its body into stored_.
void FakeServer::apply_rules(RecordedRequest& rec, httplib::Response& res) {
  static constexpr std::string_view kPrefix = "/api/instrument/";
  if (!rec.path.starts_with(kPrefix)) {
    send_error(res, 404, "NOT_FOUND", "no such route");
    return;
  }
  const std::string route = rec.path.substr(kPrefix.size());
  std::lock_guard lock(mu_);

  if (route == "enroll" && rec.method == "POST") {
    // Parsing with exceptions off yields a discarded value on bad JSON, which is_object rejects.
    json body = json::parse(rec.body, nullptr, false);
    const auto it = body.is_object() && body.contains("code") && body["code"].is_string()
                        ? codes_.find(body["code"].get<std::string>())
                        : codes_.end();
    if (it == codes_.end()) {
      send_error(res, 400, "INVALID_CODE", "this enrolment code is not valid");
      return;
    }
    send_json(res, 200, json{{"token", it->second.first}, {"instrument", it->second.second}});
    // Each code works once; a second enrolment with the same code gets INVALID_CODE.
    codes_.erase(it);
    return;
  }

  // Exactly one Authorization header must be present, and it must equal "Bearer " followed by
  // token_. A duplicated header fails even if both copies match.
  if (rec.header("Authorization") != "Bearer " + token_ || rec.header_count("Authorization") != 1) {
    send_error(res, 401, "INVALID_TOKEN", "the instrument token is not valid");
    return;
  }

  if (route == "config" && rec.method == "GET") {
    send_json(res, 200, json{{"instrument", instrument_}});
    return;
  }
  if (route == "heartbeat" && rec.method == "POST") {
    if (json::parse(rec.body, nullptr, false).is_discarded()) {
      send_error(res, 400, "BAD_REQUEST", "the heartbeat is not JSON");
      return;
    }
    send_json(res, 200, json{{"instrument", instrument_}});
    return;
  }
  const bool upload_route = route == "upload" || route == "upload/multipart";
  // While set_hold has set a code, every upload call gets that status. An empty code turns the
  // hold off.
  if (upload_route && !hold_code_.empty()) {
    send_error(res, hold_status_, hold_code_, "uploads are held");
    return;
  }
  // The first upload call after the quota hold has expired clears it and goes on to the rules.
  if (upload_route && quota_until_) {
    if (std::chrono::steady_clock::now() < *quota_until_) {
      send_error(res, 402, "QUOTA_EXCEEDED", "the storage quota is used up");
      return;
    }
    quota_until_.reset();
  }
  if (route == "upload" && rec.method == "PUT") return rule_upload(rec, res);
  if (route == "upload/multipart" && rec.method == "POST") return rule_multipart_post(rec, res);
  if (route == "upload/multipart" && rec.method == "PUT") return rule_part(rec, res);
  if (route == "upload/multipart" && rec.method == "GET") return rule_resume(rec, res);
  send_error(res, 404, "NOT_FOUND", "no such route");
}

void FakeServer::rule_upload(RecordedRequest& rec, httplib::Response& res) {
  const std::string path = rec.param("path");
  const std::string declared = rec.header("x-vestrana-sha256");
  const std::string upload_id = rec.header("x-vestrana-upload-id");
  if (path.empty() || declared.empty() || upload_id.empty()) {
    protocol_error("single upload without path, x-vestrana-sha256 or x-vestrana-upload-id");
    send_error(res, 400, "BAD_REQUEST", "path, x-vestrana-sha256 and x-vestrana-upload-id are required");
    return;
  }
  // A single upload over singlePutMaxBytes is recorded as a protocol error but is still stored.
  if (instrument_.is_object() && instrument_.contains("limits") && instrument_["limits"].is_object() &&
      instrument_["limits"].contains("singlePutMaxBytes") &&
      instrument_["limits"]["singlePutMaxBytes"].is_number_integer()) {
    const auto limit = instrument_["limits"]["singlePutMaxBytes"].get<std::int64_t>();
    if (limit > 0 && rec.body.size() > static_cast<std::uint64_t>(limit)) {
      protocol_error("single upload of " + path + " with " + std::to_string(rec.body.size()) +
                     " bytes, over singlePutMaxBytes " + std::to_string(limit));
    }
  }
  const std::string actual = sha256_hex(rec.body);
  // A known upload id is checked before the body hash. The same path and declared hash replay the
  // first record; anything else is a reuse conflict. The body sent now is not compared.
  if (const auto it = upload_paths_.find(upload_id); it != upload_paths_.end()) {
    // stored_ entries are never removed, so at() finds the path recorded for the id.
    const StoredFile& before = stored_.at(it->second);
    if (before.sha256 == declared && it->second == path) {
      send_json(res, 200, json{{"upload", upload_record(before, path)}, {"replayed", true}});
    } else {
      protocol_error("upload id " + upload_id + " of " + it->second + " used again for other contents (" + path + ")");
      send_error(res, 409, "UPLOAD_ID_REUSED", "this upload id was used for other contents");
    }
    return;
  }
  if (actual != declared) {
    protocol_error("single upload of " + path + " whose bytes do not match its x-vestrana-sha256");
    send_error(res, 422, "CHECKSUM_MISMATCH", "the bytes do not match x-vestrana-sha256");
    return;
  }
  stores_.push_back(StoreEvent{path, actual, upload_id, rec.body.size(), false});
  StoredFile& file = stored_[path];
  // A later upload to the same path replaces the stored file. The source mtime comes from the
  // x-vestrana-source-mtime header and may be empty.
  file = StoredFile{std::move(rec.body), actual, upload_id, rec.header("x-vestrana-source-mtime"), false};
  upload_paths_[upload_id] = path;
  send_json(res, 200, json{{"upload", upload_record(file, path)}, {"replayed", false}});
}

void FakeServer::rule_multipart_post(RecordedRequest& rec, httplib::Response& res) {
  const json body = json::parse(rec.body, nullptr, false);
  if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) {
    protocol_error("multipart call without action");
    send_error(res, 400, "BAD_REQUEST", "action is required");
    return;
  }
  const std::string action = body["action"];
  auto text = [&](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  const std::string upload_id = text("uploadId");
  if (action == "create") {
    const std::string path = text("path");
    // size must be a non-negative JSON integer. sha256 may be absent, giving an empty text, which
    // then fails the hash check at completion.
    if (path.empty() || upload_id.empty() || !body.contains("size") || !body["size"].is_number_unsigned()) {
      protocol_error("multipart create without path, size or uploadId");
      send_error(res, 400, "BAD_REQUEST", "path, size and uploadId are required");
      return;
    }
    const std::string sha256 = text("sha256");
    const auto size = body["size"].get<std::uint64_t>();
    // A finished upload with this id replays only if path and sha256 match; size is not compared.
    if (const auto it = upload_paths_.find(upload_id); it != upload_paths_.end()) {
      const StoredFile& before = stored_.at(it->second);
      if (it->second != path || before.sha256 != sha256) {
        protocol_error("upload id " + upload_id + " of " + it->second + " used again for other contents (" + path +
                       ")");
        send_error(res, 409, "UPLOAD_ID_REUSED", "this upload id was used for other contents");
        return;
      }
      send_json(res, 200, json{{"upload", upload_record(before, it->second)}, {"replayed", true}});
      return;
    }
    // A create whose answer was lost is made again with the same upload id:
    // that is fine, as long as it is the same file.
    for (const auto& [id, open] : multiparts_) {
      // An open upload with the same id and the same details is not reused; a new multipart id is
      // issued beside it.
      if (open.upload_id == upload_id && (open.path != path || open.sha256 != sha256 || open.size != size)) {
        protocol_error("upload id " + upload_id + " of the open upload " + id + " used again for other contents (" +
                       path + ")");
        send_error(res, 409, "UPLOAD_ID_REUSED", "this upload id was used for other contents");
        return;
      }
    }
    Multipart mp;
    mp.upload_id = upload_id;
    mp.path = path;
    mp.sha256 = sha256;
    mp.size = size;
    mp.source_mtime = text("sourceMtime");
    // Limits are copied at creation, so set_multipart_limits affects only uploads created later.
    mp.part_size = part_size_;
    mp.max_parts = max_parts_;
    // Ids count up from next_id_ in creation order.
    const std::string id = "mp-" + std::to_string(next_id_++);
    multiparts_[id] = mp;
    json answer{{"multipartId", id}, {"partSize", mp.part_size}};
    if (mp.max_parts != 0) answer["maxParts"] = mp.max_parts;
    send_json(res, 200, answer);
    return;
  }
  const std::string multipart_id = text("multipartId");
  const auto it = multiparts_.find(multipart_id);
  // The multipart id and the upload id must both match one open upload.
  if (it == multiparts_.end() || it->second.upload_id != upload_id) {
    if (action == "complete") {
      // A completion repeated after success finds the stored file by upload id and is answered as
      // a replay.
      if (const auto done = upload_paths_.find(upload_id); done != upload_paths_.end()) {
        send_json(res, 200,
                  json{{"upload", upload_record(stored_.at(done->second), done->second)}, {"replayed", true}});
        return;
      }
    }
    send_error(res, 404, "UPLOAD_NOT_FOUND", "no such multipart upload");
    return;
  }
  Multipart& mp = it->second;
  if (action == "abort") {
    // Aborting drops the held parts. A second abort of the same id gets 404.
    aborted_.push_back(multipart_id);
    multiparts_.erase(it);
    send_json(res, 200, json{{"aborted", true}});
    return;
  }
  if (action != "complete") {
    protocol_error("multipart call with the unknown action " + action);
    send_error(res, 400, "BAD_REQUEST", "unknown action");
    return;
  }
  if (!body.contains("parts") || !body["parts"].is_array()) {
    protocol_error("completion of " + multipart_id + " without parts");
    send_error(res, 400, "BAD_REQUEST", "parts is required");
    return;
  }
  std::string whole;
  // Parts must be listed as 1, 2, 3 and so on with no gap, each held under the given etag. Their
  // bytes are joined in that order.
  std::uint64_t expected_number = 1;
  for (const auto& entry : body["parts"]) {
    if (!entry.is_object() || !entry.contains("partNumber") || !entry["partNumber"].is_number_unsigned() ||
        !entry.contains("etag") || !entry["etag"].is_string()) {
      protocol_error("completion of " + multipart_id + " with a part lacking partNumber or etag");
      send_error(res, 400, "BAD_REQUEST", "each part needs partNumber and etag");
      return;
    }
    const auto number = entry["partNumber"].get<std::uint64_t>();
    const auto held = mp.parts.find(number);
    if (number != expected_number++ || held == mp.parts.end() || held->second.first != entry["etag"]) {
      protocol_error("completion list of " + multipart_id + " differs from the parts held: " + body["parts"].dump());
      send_error(res, 400, "PART_MISMATCH", "the parts list does not match the parts held");
      return;
    }
    whole += held->second.second;
  }
  // Dropping trailing parts passes the list check but fails here.
  if (whole.size() != mp.size) {
    protocol_error("completion of " + multipart_id + " with parts of " + std::to_string(whole.size()) +
                   " bytes for a file of " + std::to_string(mp.size));
    send_error(res, 400, "SIZE_MISMATCH", "the parts do not add up to the declared size");
    return;
  }
  // A hash mismatch is answered 422 without recording a protocol error.
  if (sha256_hex(whole) != mp.sha256) {
    send_error(res, 422, "CHECKSUM_MISMATCH", "the file does not match its declared sha256");
    return;
  }
  const std::string path = mp.path;
  stores_.push_back(StoreEvent{path, mp.sha256, mp.upload_id, mp.size, true});
  StoredFile& file = stored_[path];
  file = StoredFile{std::move(whole), mp.sha256, mp.upload_id, mp.source_mtime, true};
  upload_paths_[mp.upload_id] = path;
  // The multipart is closed; later calls for it are answered only through upload_paths_.
  multiparts_.erase(it);
  send_json(res, 200, json{{"upload", upload_record(file, path)}, {"replayed", false}});
}

void FakeServer::rule_part(RecordedRequest& rec, httplib::Response& res) {
  const auto it = multiparts_.find(rec.param("multipartId"));
  if (it == multiparts_.end() || it->second.upload_id != rec.param("uploadId")) {
    send_error(res, 404, "UPLOAD_NOT_FOUND", "no such multipart upload");
    return;
  }
  Multipart& mp = it->second;
  const auto number = parse_u64(rec.param("partNumber"));
  // Ceiling division. Example: size 10 with part size 4 gives 3 parts, of 4, 4 and 2 bytes.
  const std::uint64_t part_count = mp.part_size == 0 ? 0 : (mp.size + mp.part_size - 1) / mp.part_size;
  const std::string name = "part " + rec.param("partNumber") + " of " + it->first;
  // Part 0, a number past the part count or past max_parts, or a non-number is out of range. A
  // file of size 0 still allows part 1.
  if (!number || *number == 0 || *number > std::max<std::uint64_t>(part_count, 1) ||
      (mp.max_parts != 0 && *number > mp.max_parts)) {
    protocol_error(name + ": out of range");
    send_error(res, 400, "PART_OUT_OF_RANGE", "part number out of range");
    return;
  }
  // Checked before the exact length; this is the only size error that refuses the part.
  if (rec.body.size() > mp.part_size) {
    protocol_error(name + ": larger than the part size");
    send_error(res, 413, "PART_EXCEEDS_SIZE", "the part is larger than the part size");
    return;
  }
  // The expected length of this part; only the last part may be short. Example: with size 10 and
  // part size 4, part 3 starts at 8 and has 2 bytes.
  const std::uint64_t offset = (*number - 1) * mp.part_size;
  const std::uint64_t length = offset >= mp.size ? 0 : std::min(mp.part_size, mp.size - offset);
  // A wrong length is recorded as a protocol error, but the part is still held and answered.
  if (rec.body.size() != length) {
    protocol_error(name + ": " + std::to_string(rec.body.size()) + " bytes where the part has " +
                   std::to_string(length));
  }
  // Sending a part that the last resume listed is recorded as a protocol error; the new bytes
  // still replace the held ones.
  if (std::find(mp.listed.begin(), mp.listed.end(), *number) != mp.listed.end()) {
    protocol_error(name + ": sent again after a resume listed it");
  }
  // The etag is the first 16 hex digits of the part's SHA-256 in double quotes, so resending the
  // same bytes gives the same etag.
  std::string etag(1, '"');
  etag.append(sha256_hex(rec.body), 0, 16);
  etag.push_back('"');
  mp.parts[*number] = {etag, std::move(rec.body)};
  send_json(res, 200, json{{"etag", etag}});
}

void FakeServer::rule_resume(RecordedRequest& rec, httplib::Response& res) {
  const std::string upload_id = rec.param("uploadId");
  const auto it = multiparts_.find(rec.param("multipartId"));
  if (it == multiparts_.end() || it->second.upload_id != upload_id) {
    // After completion, a resume for the upload id gets no parts and the stored record, marked as
    // a replay.
    if (const auto done = upload_paths_.find(upload_id); done != upload_paths_.end()) {
      send_json(res, 200,
                json{{"parts", json::array()},
                     {"upload", upload_record(stored_.at(done->second), done->second)},
                     {"replayed", true}});
      return;
    }
    send_error(res, 404, "UPLOAD_NOT_FOUND", "no such multipart upload");
    return;
  }
  json parts = json::array();
  // listed is replaced by this answer's part numbers, which rule_part checks resent parts against.
  it->second.listed.clear();
  for (const auto& [n, part] : it->second.parts) {
    parts.push_back(json{{"partNumber", n}, {"etag", part.first}, {"size", part.second.size()}});
    it->second.listed.push_back(n);
  }
  send_json(res, 200, json{{"parts", parts}});
}

}  // namespace vi::testing
