// JSON values, a strict record reader and the writers.
//
// Reading: a record (a struct of the program) is described once by a
// Record<T>, a table of its fields in declaration order, and read with
// json::parse(text, record). A record may come as an object (keys in any
// order, unknown keys skipped, a known key twice is an error) or as an array
// of its field values in declaration order. Every error message ends with
// " at line L column C" (lines from 1, the column counting the bytes read on
// the line when the fault was found).
//
//   struct Part { std::uint64_t number = 0; std::string etag; std::optional<std::uint64_t> size; };
//   const json::Record<Part>& part_record() {
//     static const json::Record<Part> r{"struct Part", {
//         json::required("partNumber", &Part::number),
//         json::required("etag", &Part::etag),
//         json::field("size", &Part::size),
//     }};
//     return r;
//   }
//   Result<Part> p = json::parse(body, part_record());
//
// Field types read by member type: std::string ("a string"), std::uint64_t
// ("u64"), std::int64_t ("i64"), bool ("a boolean"), json::Value (any value),
// std::optional<X> (null or absent gives none), std::vector<X> ("a
// sequence"); nested records are passed as a third argument and may sit in an
// optional or a vector. A field that is not required keeps the value of the
// default-constructed record when its key is missing (or when an array form
// ends early). json::custom() takes any read function for the rest.
//
// Writing: records are built as OrderedValue (keys in insertion order),
// generic objects as Value (keys in byte order), then dumped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vi::json {

// A generic JSON value. Integers keep their kind: non-negative integer
// literals that fit 64 bits are unsigned, negative ones that fit are signed,
// every other number is a double. Objects keep their keys in byte order.
using Value = nlohmann::json;
// A JSON value whose objects keep the order in which keys were inserted.
using OrderedValue = nlohmann::ordered_json;

class Reader;

template <class T>
struct Field {
  std::string_view key;
  bool required = false;
  std::function<bool(Reader&, T&)> read;
};

template <class T>
struct Record {
  // The record's name in type errors, such as "struct AgentConfig".
  std::string_view expected;
  std::vector<Field<T>> fields;
};

// A pull reader over one JSON text. Each read function skips white space,
// reads one value and returns true; on failure it records the error (see
// error()) and returns false, after which the reader must not be used.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool read(std::string& out) { return read_string(out, "a string"); }
  bool read(std::uint64_t& out);
  bool read(std::int64_t& out);
  bool read(bool& out);
  // Any JSON value, null included.
  bool read(Value& out);

  // A string; `expected` names the wanted kind in type errors.
  bool read_string(std::string& out, std::string_view expected);

  template <class X>
  bool read(std::optional<X>& out) {
    if (take_null()) {
      out.reset();
      return !failed_;
    }
    if (failed_) return false;
    return read(out.emplace());
  }

  template <class X>
  bool read(std::vector<X>& out) {
    out.clear();
    return read_sequence([&](Reader& r) { return r.read(out.emplace_back()); });
  }

  template <class X>
  bool read(X& out, const Record<X>& record);

  template <class X>
  bool read(std::optional<X>& out, const Record<X>& record) {
    if (take_null()) {
      out.reset();
      return !failed_;
    }
    if (failed_) return false;
    return read(out.emplace(), record);
  }

  template <class X>
  bool read(std::vector<X>& out, const Record<X>& record) {
    out.clear();
    return read_sequence([&](Reader& r) { return r.read(out.emplace_back(), record); });
  }

  // A JSON array, calling `element(reader)` once per element.
  template <class F>
  bool read_sequence(F&& element, std::string_view expected = "a sequence") {
    if (!begin_array(expected)) return false;
    bool first = true;
    bool ok = true;
    for (;;) {
      int next = next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      if (!element(*this)) {
        ok = false;
        break;
      }
    }
    return end_array(ok);
  }

  // A unit variant of an enumeration: its name as a string (or an object
  // holding only the name with the value null). `index` is the position of
  // the name in `names`.
  bool read_variant(std::span<const std::string_view> names, std::size_t& index);

  // Consumes a null when one comes next; false otherwise (also on failure).
  bool take_null();

  // Reads and drops one well-formed value of any kind and depth.
  bool skip();

  // Succeeds when only white space is left.
  bool finish();

  bool failed() const { return failed_; }
  // The error, with " at line L column C".
  Error error() const;

  // ---- building blocks of record reading (used by read(X&, Record<X>&)) ----
  // Opens an object or array; `is_object` tells which. Else a type error.
  bool begin_record(std::string_view expected, bool& is_object);
  // Expects an array; else a type error.
  bool begin_array(std::string_view expected);
  // 1: a key was read into key() and the colon consumed; 0: end of object.
  int next_key(bool& first);
  // Consumes the colon after a key.
  bool colon();
  // 1: an element follows; 0: end of array.
  int next_element(bool& first);
  // Closes an object or array; when `ok` is false it only settles the
  // position of an error that has none yet.
  bool end_object(bool ok);
  bool end_array(bool ok);
  const std::string& key() const { return key_; }
  // Records an error whose position is settled when the enclosing record
  // closes (missing and duplicate fields, invalid lengths).
  void fail_pending(std::string message);

 private:
  int peek_ws();
  void fail_at(std::size_t index, std::string message);
  void fail_here(std::string message) { fail_at(i_, std::move(message)); }
  void fail_peek(std::string message) { fail_at(std::min(s_.size(), i_ + 1), std::move(message)); }
  void settle() {
    if (failed_ && !positioned_) {
      positioned_ = true;
      err_index_ = i_;
    }
  }
  bool enter(); // depth check before consuming an opening bracket
  bool ident(std::string_view rest);
  struct Number;
  bool scan_number(Number* out);
  bool scan_string(std::string* out);
  bool scan_escape(std::string* out);
  bool scan_unicode_escape(std::string* out);
  bool hex4(std::uint16_t& out);
  void invalid_type(std::string_view expected);
  bool read_value(Value& out);
  int next_item(bool& first, char close);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t err_index_ = 0;
  std::string message_;
  std::string key_;
};

template <class X>
bool Reader::read(X& out, const Record<X>& record) {
  bool is_object = false;
  if (!begin_record(record.expected, is_object)) return false;
  const auto& fields = record.fields;
  bool ok = true;
  if (is_object) {
    std::vector<bool> seen(fields.size());
    bool first = true;
    for (;;) {
      int next = next_key(first);
      if (next < 0) return false;
      if (next == 0) break;
      std::size_t f = 0;
      while (f < fields.size() && fields[f].key != key_) ++f;
      if (f == fields.size()) {
        if (!colon() || !skip()) return false;
        continue;
      }
      if (seen[f]) {
        fail_pending("duplicate field `" + key_ + "`");
        ok = false;
        break;
      }
      seen[f] = true;
      if (!colon() || !fields[f].read(*this, out)) return false;
    }
    for (std::size_t f = 0; ok && f < fields.size(); ++f) {
      if (fields[f].required && !seen[f]) {
        fail_pending("missing field `" + std::string(fields[f].key) + "`");
        ok = false;
      }
    }
    return end_object(ok);
  }
  bool first = true;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    int next = next_element(first);
    if (next < 0) return false;
    if (next == 0) {
      if (fields[f].required) {
        fail_pending("invalid length " + std::to_string(f) + ", expected " + std::string(record.expected) +
                     " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
        ok = false;
        break;
      }
      continue;
    }
    if (!fields[f].read(*this, out)) return false;
  }
  return end_array(ok);
}

// A field read by its member's type; not required.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member) {
  return {key, false, [member](Reader& r, T& t) { return r.read(t.*member); }};
}
template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
  return {key, true, [member](Reader& r, T& t) { return r.read(t.*member); }};
}
// A field holding a nested record (M is S, std::optional<S> or std::vector<S>).
template <class T, class M, class S>
Field<T> field(std::string_view key, M T::*member, const Record<S>& nested) {
  return {key, false, [member, &nested](Reader& r, T& t) { return r.read(t.*member, nested); }};
}
template <class T, class M, class S>
Field<T> required(std::string_view key, M T::*member, const Record<S>& nested) {
  return {key, true, [member, &nested](Reader& r, T& t) { return r.read(t.*member, nested); }};
}
// A field with its own read function.
template <class T>
Field<T> custom(std::string_view key, bool is_required, std::function<bool(Reader&, T&)> read) {
  return {key, is_required, std::move(read)};
}

// Reads a whole text as one record; only white space may follow it.
template <class T>
Result<T> parse(std::string_view text, const Record<T>& record) {
  Reader reader(text);
  T out{};
  if (!reader.read(out, record) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

// Reads a whole text as one value of any kind; only white space may follow.
Result<Value> parse_value(std::string_view text);

// Exact equality: numbers are equal only when of the same kind (non-negative
// integer, negative integer, floating point) and value, so 1 and 1.0 differ.
bool exact_equal(const Value& a, const Value& b);

// Two-space indented form with "key": value, no final line break.
std::string dump_pretty(const OrderedValue& value);
std::string dump_pretty(const Value& value);
// Compact form without any white space.
std::string dump_compact(const OrderedValue& value);
std::string dump_compact(const Value& value);

// The ordered copy of a generic value (objects keep their byte order).
OrderedValue to_ordered(const Value& value);

// A text, or null when there is none.
template <class J = OrderedValue>
J text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace vi::json
