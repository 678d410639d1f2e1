/*
 * Reads the instrument settings through field records, compares them and writes them back. The key
 * order of each record is also each member's position in the array form. Absent keys and JSON null
 * both read as none for every member except id, which keeps null as a held value.
 * instrument_config_json writes every key, with none as null, so a config without an id reads back
 * with a null id.
 */
#include "api/instrument_config.h"

namespace vi {
namespace {

// Unwraps one optional member for writing: none becomes JSON null, and a held value becomes the
// matching JSON scalar.
template <class T>
json::OrderedValue or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// Both absent counts as equal and one absent as different. Two held ids go to exact_equal, so 1
// and 1.0 differ, and so do a held null and none.
bool same_id(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || json::exact_equal(*a, *b);
}

}  // namespace

// Only id goes through same_id; every other member uses its own ==, which for limits is the
// defaulted == of Limits.
bool operator==(const InstrumentConfig& a, const InstrumentConfig& b) {
  return same_id(a.id, b.id) && a.name == b.name && a.target == b.target && a.destination == b.destination &&
         a.paused == b.paused && a.lock_on_upload == b.lock_on_upload && a.lock_days == b.lock_days &&
         a.limits == b.limits && a.heartbeat_seconds == b.heartbeat_seconds &&
         a.token_expires_at == b.token_expires_at && a.token_expiring_soon == b.token_expiring_soon;
}

const json::Record<Limits>& limits_record() {
  static const json::Record<Limits> r{"struct Limits",
                                      {
                                          json::field("maxFileBytes", &Limits::max_file_bytes),
                                          json::field("singlePutMaxBytes", &Limits::single_put_max_bytes),
                                          json::field("partSize", &Limits::part_size),
                                          json::field("maxPartSize", &Limits::max_part_size),
                                          json::field("maxParts", &Limits::max_parts),
                                      }};
  return r;
}

const json::Record<InstrumentConfig>& instrument_config_record() {
  using C = InstrumentConfig;
  // id uses a custom reader that emplaces the member before reading, so {"id":null} gives a
  // present id holding null. The plain fields read null as none. Limits are read with
  // limits_record, which accepts a nested object or a five-element array; the record's name string
  // shows up in type errors.
  static const json::Record<C> r{
      "struct InstrumentConfig",
      {
          // null is a value here, not the absence of one
          json::custom<C>("id", false, [](json::Reader& in, C& c) { return in.read(c.id.emplace()); }),
          json::field("name", &C::name),
          json::field("target", &C::target),
          json::field("destination", &C::destination),
          json::field("paused", &C::paused),
          json::field("lockOnUpload", &C::lock_on_upload),
          json::field("lockDays", &C::lock_days),
          json::field("limits", &C::limits, limits_record()),
          json::field("heartbeatSeconds", &C::heartbeat_seconds),
          json::field("tokenExpiresAt", &C::token_expires_at),
          json::field("tokenExpiringSoon", &C::token_expiring_soon),
      }};
  return r;
}

// A missing or null instrument leaves the answer's instrument as none, while a top-level null
// answer is refused.
const json::Record<ConfigAnswer>& config_answer_record() {
  static const json::Record<ConfigAnswer> r{
      "struct ConfigAnswer", {json::field("instrument", &ConfigAnswer::instrument, instrument_config_record())}};
  return r;
}

// token must be present but may be empty. instrument is not optional, so an absent key gives a
// default config and null is refused.
const json::Record<Enrolled>& enrolled_record() {
  static const json::Record<Enrolled> r{"struct Enrolled",
                                        {
                                            json::required("token", &Enrolled::token),
                                            json::field("instrument", &Enrolled::instrument, instrument_config_record()),
                                        }};
  return r;
}

json::OrderedValue instrument_config_json(const InstrumentConfig& c) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = c.id ? json::to_ordered(*c.id) : json::OrderedValue(nullptr);
  out["name"] = or_null(c.name);
  out["target"] = or_null(c.target);
  out["destination"] = or_null(c.destination);
  out["paused"] = or_null(c.paused);
  out["lockOnUpload"] = or_null(c.lock_on_upload);
  out["lockDays"] = or_null(c.lock_days);
  // A present Limits writes all five keys, with its none members as null, so {"partSize":8}
  // becomes five keys of which four are null; no limits writes a single null.
  if (c.limits) {
    json::OrderedValue limits = json::OrderedValue::object();
    limits["maxFileBytes"] = or_null(c.limits->max_file_bytes);
    limits["singlePutMaxBytes"] = or_null(c.limits->single_put_max_bytes);
    limits["partSize"] = or_null(c.limits->part_size);
    limits["maxPartSize"] = or_null(c.limits->max_part_size);
    limits["maxParts"] = or_null(c.limits->max_parts);
    out["limits"] = std::move(limits);
  } else {
    out["limits"] = nullptr;
  }
  out["heartbeatSeconds"] = or_null(c.heartbeat_seconds);
  out["tokenExpiresAt"] = or_null(c.token_expires_at);
  out["tokenExpiringSoon"] = or_null(c.token_expiring_soon);
  return out;
}

// The same members as the record form, so that the two cannot drift apart;
// only the order of the keys differs.
json::Value instrument_config_value(const InstrumentConfig& c) { return json::Value(instrument_config_json(c)); }

}  // namespace vi
