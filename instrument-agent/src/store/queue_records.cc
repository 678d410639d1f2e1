// The values the store makes or reads back besides rows: state texts, stored
// part lists, time stamps and upload ids.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/random.h"
#include "store/queue_store.h"

namespace vi {

// Values outside the enum fall through the switch and are written as "queued".
std::string_view item_state_text(ItemState state) {
  switch (state) {
    case ItemState::Queued: return "queued";
    case ItemState::Done: return "done";
    case ItemState::Failed: return "failed";
    case ItemState::Skipped: return "skipped";
    case ItemState::Superseded: return "superseded";
  }
  return "queued";
}

// The inverse of item_state_text: any text it does not know, including "queued" itself, reads back
// as Queued.
ItemState parse_item_state(std::string_view text) {
  if (text == "done") return ItemState::Done;
  if (text == "failed") return ItemState::Failed;
  if (text == "skipped") return ItemState::Skipped;
  if (text == "superseded") return ItemState::Superseded;
  return ItemState::Queued;
}

namespace {

using json = nlohmann::json;

// Accepts exactly [[number, "etag"], ...] while it is parsed, so that no other
// shape (however deep) is ever built in memory.
class PartsReader final : public nlohmann::json_sax<json> {
 public:
  // Filled pair by pair as the numbers and etags arrive; read only after complete() holds.
  PartList parts;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t value) override {
    // Non-negative numbers arrive as unsigned; only "-0" lands here.
    return value >= 0 && number(static_cast<std::uint64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    // An etag is taken only as the second field of a pair, after its number.
    if (depth_ != 2 || field_ != 1) return false;
    parts.back().second = std::move(value);
    field_ = 2;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  // Depth 0 opens the outer list and depth 1 opens a pair; a list inside a pair, or a second
  // top-level list after the first closed, is refused.
  bool start_array(std::size_t) override {
    if (depth_ == 2) return false;
    if (depth_ == 0 && done_) return false;
    ++depth_;
    field_ = 0;
    return true;
  }
  bool end_array() override {
    // A pair must close holding both fields, so [[1]] or [] as a pair fails.
    if (depth_ == 2 && field_ != 2) return false;
    --depth_;
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // True only once the outer list has closed, so "[]" gives an empty list.
  bool complete() const { return done_ && depth_ == 0; }

 private:
  // A number opens a new pair whose etag is still empty, to be filled by string().
  bool number(std::uint64_t value) {
    if (depth_ != 2 || field_ != 0) return false;
    parts.emplace_back(value, std::string());
    field_ = 1;
    return true;
  }

  // depth_ is 0 outside, 1 inside the outer list and 2 inside a pair; field_ counts the fields a
  // pair has so far.
  int depth_ = 0;
  int field_ = 0;
  bool done_ = false;
};

}  // namespace

std::optional<PartList> parse_parts(std::string_view text) {
  PartsReader reader;
  try {
    // strict (true) rejects any text after the list; comments are not allowed (false).
    if (!json::sax_parse(text, &reader, json::input_format_t::json, true, false) || !reader.complete()) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.parts);
}

// dump() throws when an etag is not valid UTF-8; that becomes an error result.
Result<std::string> format_parts(std::span<const std::pair<std::uint64_t, std::string>> parts) {
  try {
    json list = json::array();
    for (const auto& [number, etag] : parts) list.push_back(json::array({number, etag}));
    return list.dump();
  } catch (const json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.kind.id] ".
    std::string_view message = e.what();
    // A message "[json.exception.type_error.316] xyz" becomes "xyz".
    if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
    return fail(std::string(message));
  }
}

// Millisecond stamps, the same format in every column that holds a time.
std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now(), 3); }

Result<std::string> new_upload_id() {
  std::array<std::byte, 16> bytes;
  // Without random bytes no id is made.
  if (auto filled = platform::fill_random(bytes); !filled) {
    return fail(fmt::format("could not retrieve random bytes for uuid: {}", filled.error().message()));
  }
  // Version nibble 4 and variant bits 10, as in a random UUID.
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 hex digits and 4 dashes,
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    auto b = std::to_integer<unsigned>(bytes[i]);
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

}  // namespace vi
