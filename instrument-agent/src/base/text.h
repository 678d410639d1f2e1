// Unicode text helpers. Text is UTF-8 in std::string; helpers that take text
// from outside (bytes, UTF-16, paths) repair what is not valid Unicode with
// U+FFFD so that everything downstream may assume valid UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vi {

// True for the characters of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Full Unicode lower-case mapping, including the context rule that turns a
// capital sigma at the end of a word into the final sigma.
std::string to_lower(std::string_view text);

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// UTF-16 to UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Valid UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);

// A path shown as text; whatever is not valid Unicode becomes U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// A path as UTF-8 when it is valid Unicode throughout, else nothing.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// A path in the platform's own string form (a name from a folder listing,
// say) as text, whatever is not valid Unicode made U+FFFD.
std::string native_to_text(std::basic_string_view<std::filesystem::path::value_type> native);

// True when a path in the platform's own string form is valid Unicode
// throughout (path_to_utf8 would give its text), without making the text.
bool is_valid_text(std::basic_string_view<std::filesystem::path::value_type> native);

// The path named by UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);

// The number of Unicode scalar values of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// A text from outside the program (a server's message, a file or folder
// name, a value of config.json) made fit for one line of the console: the
// control characters (C0, DEL and the C1 controls U+0080 to U+009F) as \t,
// \r, \n, \0 or \u{hex}, so that none can split the line or steer the
// terminal; whatever is not valid UTF-8 as U+FFFD; every other character as
// it is, the backslash included (a Windows path keeps its look). The result
// holds no control character, so escaping it again changes nothing.
std::string escape_controls(std::string_view text);

// Appends escape_controls(text) to `out`; with `keep_tabs` a tab stays as
// it is (a log line, whose fields are separated by spaces).
void append_escaped_controls(std::string& out, std::string_view text, bool keep_tabs = false);

// `text` between double quotes with \" \\ \t \r \n \0 escaped and every other
// unprintable character (control, format, separator other than the space,
// private use, unassigned, grapheme extender) written as \u{hex}: the escapes
// of escape_controls, and more.
std::string quoted_form(std::string_view text);

// Decodes one UTF-8 character at `pos` of valid UTF-8 text and advances
// `pos`; an invalid byte decodes as U+FFFD and advances by one.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace vi
