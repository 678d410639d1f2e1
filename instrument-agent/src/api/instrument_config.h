// The instrument settings that the server hands to the agent, their JSON
// reading, their two written forms and their equality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace vi {

// Size limits of the server, each optional.
struct Limits {
  std::optional<std::uint64_t> max_file_bytes;
  std::optional<std::uint64_t> single_put_max_bytes;
  std::optional<std::uint64_t> part_size;
  std::optional<std::uint64_t> max_part_size;
  std::optional<std::uint64_t> max_parts;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// The settings of this instrument; the default has every member none.
struct InstrumentConfig {
  // None (key absent) differs from a held JSON null.
  std::optional<json::Value> id;
  std::optional<std::string> name;
  std::optional<std::string> target;
  std::optional<std::string> destination;
  std::optional<bool> paused;
  std::optional<bool> lock_on_upload;
  std::optional<std::int64_t> lock_days;
  std::optional<Limits> limits;
  std::optional<std::uint64_t> heartbeat_seconds;
  std::optional<std::string> token_expires_at;
  std::optional<bool> token_expiring_soon;

  // Member by member; `id` compares exactly (1 and 1.0 differ, none and null
  // differ).
  friend bool operator==(const InstrumentConfig& a, const InstrumentConfig& b);
};

// The answer of the settings call and of the heartbeat.
struct ConfigAnswer {
  std::optional<InstrumentConfig> instrument;
};

// The answer of the enrolment.
struct Enrolled {
  std::string token;
  InstrumentConfig instrument;
};

const json::Record<Limits>& limits_record();
const json::Record<InstrumentConfig>& instrument_config_record();
const json::Record<ConfigAnswer>& config_answer_record();
const json::Record<Enrolled>& enrolled_record();

// The record form: all eleven keys in member order, none as null.
json::OrderedValue instrument_config_json(const InstrumentConfig& config);

// The record form as a generic value (keys in byte order), as the status
// command shows it.
json::Value instrument_config_value(const InstrumentConfig& config);

}  // namespace vi
