// The server's answers that carry the instrument's settings: the enrolment
// (Enrolled), the settings call and the heartbeat (ConfigAnswer). Any body is
// read or refused with a position; settings that were read write out in both
// forms and read back equal.
#include "api/instrument_config.h"
#include "fuzz_util.h"

using namespace vi;

namespace {

void check_written_forms(const InstrumentConfig& config) {
  // The record form, as config.json keeps it. No id is written as a null id.
  InstrumentConfig expected = config;
  if (!expected.id) expected.id.emplace(nullptr);
  const std::string record_text = json::dump_pretty(instrument_config_json(config));
  Result<InstrumentConfig> back = json::parse(record_text, instrument_config_record());
  FUZZ_CHECK_MSG(back.has_value(), record_text);
  FUZZ_CHECK_MSG(*back == expected, record_text);

  // The generic form, as the status command shows it: the same values.
  const std::string value_text = json::dump_compact(instrument_config_value(config));
  Result<json::Value> value = json::parse_value(value_text);
  FUZZ_CHECK_MSG(value.has_value(), value_text);
  FUZZ_CHECK_MSG(json::exact_equal(*value, json::parse_value(json::dump_compact(instrument_config_json(*back)))
                                               .value_or(json::Value())),
                 value_text);
}

template <class T>
Result<T> read(std::string_view text, const json::Record<T>& record) {
  Result<T> out = json::parse(text, record);
  if (!out) fuzz::check_positioned(out.error().message(), text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto enrolled = read(text, enrolled_record())) check_written_forms(enrolled->instrument);
  if (auto answer = read(text, config_answer_record()); answer && answer->instrument) {
    check_written_forms(*answer->instrument);
  }
  if (auto config = read(text, instrument_config_record())) check_written_forms(*config);
  return 0;
}
