/*
 * Reads path text and mount tables to tell network locations from local ones. A mountinfo text is
 * walked line by line, and each line is split into blank-separated fields. The line whose
 * major:minor field matches the asked device gives the field after its "-" separator as the mount
 * type, with octal escapes undone. A mount type is judged against a fixed list of network file
 * systems and any FUSE type with a subtype. Windows path text is classified by its prefix alone,
 * and drive-letter forms are left for the caller to judge by the drive.
 */
#include "platform/network_path.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vi::platform {

namespace {

// The fields of one line, split at blanks (mountinfo escapes blanks inside
// a field).
std::vector<std::string_view> fields_of(std::string_view line) {
  // Runs of blanks collapse, so no empty field is ever pushed: "a  b" gives two fields.
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    // find gives npos when no blank is left; min clamps that to the line's end.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool parse_number(std::string_view text, unsigned& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: for "10a" from_chars stops after "10", end falls short and the
  // parse is rejected.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "\ooo" (three octal digits) becomes its byte; everything else stays.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
    // A first digit of at most 3 keeps the value within a byte: "\040" becomes 32, a blank, while
    // "\400" stays as text.
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3) && text[i + 1] <= '3') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool is_network_mount_type(std::string_view type) {
  // A bare "fuse." has no subtype and is refused; "fuseblk" and "fusectl" do not start with
  // "fuse." and are not in the list either.
  if (type == "fuse" || (type.starts_with("fuse.") && type.size() > 5)) return true;
  static constexpr std::string_view kNetwork[] = {"nfs",  "nfs4", "cifs",  "smb3", "smbfs",
                                                  "afs",  "coda", "ncpfs", "9p",   "ceph"};
  for (std::string_view known : kNetwork) {
    if (type == known) return true;
  }
  return false;
}

std::optional<std::string> mount_type_of_device(std::string_view mountinfo, unsigned major, unsigned minor) {
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::vector<std::string_view> fields = fields_of(mountinfo.substr(at, end - at));
    // On a last line without a break, end equals the size, so at moves past it and the loop ends.
    at = end + 1;
    // id, parent id, major:minor, root, mount point, options, optional
    // fields ended by "-", then the type.
    if (fields.size() < 8) continue;
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    unsigned line_major = 0, line_minor = 0;
    if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), line_major) ||
        !parse_number(device.substr(colon + 1), line_minor) || line_major != major || line_minor != minor) {
      continue;
    }
    // Fields 0 to 5 are fixed, so the search starts at 6. A line with no "-", or with "-" as its
    // last field, yields nothing, and the scan moves on to the next line.
    for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") return unescape_octal(fields[i + 1]);
    }
  }
  return std::nullopt;
}

std::optional<char> windows_drive_letter(std::string_view text) {
  const auto drive_at = [text](std::size_t at) -> std::optional<char> {
    if (text.size() < at + 2 || text[at + 1] != ':') return std::nullopt;
    const char letter = text[at];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return std::nullopt;
    // Only a separator or the end may follow "X:", so "\\.\C:export" names no drive.
    if (text.size() > at + 2 && text[at + 2] != '\\' && text[at + 2] != '/') return std::nullopt;
    return letter;
  };
  // All three prefixes are four characters long, so the letter must sit at index 4.
  if (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\") || text.starts_with("//./")) return drive_at(4);
  // An unprefixed path counts when its second character is a colon, as in "z:" or "Z:\export".
  if (text.size() > 1 && text[1] == ':') return text[0];
  return std::nullopt;
}

NetworkText windows_network_text(std::string_view text) {
  // Drive forms are tested first, so "\\?\C:\export" and "\\.\C:" become DriveLetter before the
  // double-slash rule below would call them Network.
  if (windows_drive_letter(text)) return NetworkText::DriveLetter;
  if (text.starts_with("\\\\") || text.starts_with("//")) {
    if (text.starts_with("\\\\?\\")) {
      return text.size() >= 8 && text.substr(4, 4) == "UNC\\" ? NetworkText::Network : NetworkText::NotNetwork;
    }
    // Every other double-slash start counts as network, device paths such as "\\.\pipe\x"
    // included.
    return NetworkText::Network;
  }
  return NetworkText::NotNetwork;
}

}  // namespace vi::platform
