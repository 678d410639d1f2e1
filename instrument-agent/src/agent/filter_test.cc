#include "agent/filter.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/text.h"

namespace vi {
namespace {

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "a.tmpx", false},
      {"~$*", "~$report.docx", true},
      {"*~", "notes.txt~", true},
      {"?.csv", "a.csv", true},
      {"?.csv", "\xC3\xA4.csv", true},  // one character of two bytes
      {"?.csv", "ab.csv", false},
      {"a?", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"*a*b", "xaxxab", true},
      {"*a*b", "xaxxa", false},
      {"**", "", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "A", false},
      {"run-*.csv", "run-1.csv.part", false},
      // a "*" in the name does not use up the pattern's star
      {"*", "*//war", true},
      {"*.tmp", "*a.tmp", true},
      {"a*", "a*b", true},
      {"*?", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(NormalisePatterns, TrimsLowerCasesAndDropsBlanks) {
  EXPECT_EQ(normalise_patterns({"  *.BAK ", "", " \t", "\xE3\x80\x80*.\xC3\x84" "BC\xE3\x80\x80", "Run?.CSV"}),
            (std::vector<std::string>{"*.bak", "*.\xC3\xA4" "bc", "run?.csv"}));
  EXPECT_TRUE(normalise_patterns({}).empty());
}

TEST(WatchAccepts, BuiltInPatternsRefuseWhatProgramsLeaveBehind) {
  const WatchFilter none;
  const char* refused[] = {"~$Book1.xlsx", "REPORT.TMP", "x.temp",        "data.csv.part", "a.partial",
                           "f.crdownload", "f.download", ".x.swp",        "x.swp",         "db.lock",
                           "db.LCK",       "notes.txt~", "Thumbs.db",     "DESKTOP.INI",   "big.filepart",
                           "sub/Thumbs.db", "*draft.tmp"};
  for (const char* rel : refused) EXPECT_FALSE(watch_accepts(none, rel)) << rel;
  const char* accepted[] = {"data.partx", "a.csv", "run/a.csv", "tmp", "lock.csv", "thumbs.db.csv", "x~y"};
  for (const char* rel : accepted) EXPECT_TRUE(watch_accepts(none, rel)) << rel;
}

// The built-in patterns are tested as plain byte comparisons; they must
// refuse exactly what the wildcard matcher refuses, for names of any case and
// script, and names near each pattern.
TEST(WatchAccepts, BuiltInPatternsAsTheWildcardMatcherReadsThem) {
  std::vector<std::string> names = {"a.csv", "x", "", "~", "~$", "$~", "KELVIN.LOC\xE2\x84\xAA",
                                    "\xC3\x84RGER.TMP", "na\xC3\xAFve~", "\xE2\x84\xAA.lck", "thumbs.dbx",
                                    "xthumbs.db", "Desktop.Ini", "\xD0\x94.PART", "\xC4\xB0.tmp"};
  for (std::string_view pattern : BUILTIN_EXCLUDES) {
    std::string bare;
    for (char c : pattern) {
      if (c != '*') bare += c;
    }
    std::string upper = bare;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& core : {bare, upper, bare.substr(1), bare.substr(0, bare.size() - 1)}) {
      for (const char* before : {"", "a", "\xC3\xA9"}) {
        for (const char* after : {"", "b", "\xC3\xA9"}) names.push_back(before + core + after);
      }
    }
  }
  const WatchFilter none;
  for (const std::string& name : names) {
    bool refused = name.starts_with('.');
    for (std::string_view pattern : BUILTIN_EXCLUDES) refused = refused || wildcard_match(pattern, to_lower(name));
    EXPECT_EQ(watch_accepts(none, name), !refused) << name;
  }
}

TEST(WatchAccepts, NamesBeginningWithADotAnywhereOnThePath) {
  const WatchFilter none;
  for (const char* rel : {".hidden.csv", "a/.cache/b.csv", ".git/x", ".~lock.a.csv#"}) {
    EXPECT_FALSE(watch_accepts(none, rel)) << rel;
  }
  for (const char* rel : {"a/b.csv", "a.b/c.csv", "a//b.csv"}) EXPECT_TRUE(watch_accepts(none, rel)) << rel;
}

TEST(WatchAccepts, TheWatchsOwnPatterns) {
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    const char* rel;
    bool accepted;
  } cases[] = {
      {{}, {" *.BAK "}, "x.bak", false},
      {{}, {" *.BAK "}, "X.BAK", false},
      {{}, {" *.BAK "}, "x.csv", true},
      {{"*.csv"}, {}, "A.CSV", true},
      {{"*.csv"}, {}, "a.txt", false},
      {{"*.csv"}, {"old*"}, "old.csv", false},
      {{"  ", ""}, {}, "anything.bin", true},
      {{"*.csv", "*.txt"}, {}, "sub/a.txt", true},
      {{}, {"sub/*.csv"}, "sub/x.csv", true},  // only the file name meets the patterns
      {{"sub/*.csv"}, {}, "sub/x.csv", false},
      {{"\xC3\x84*"}, {}, "\xC3\xA4rger.csv", true},
      {{"\xC3\x84*"}, {}, "Aerger.csv", false},
      {{"?erger.csv"}, {}, "\xC3\x84rger.csv", false},
      {{"?rger.csv"}, {}, "\xC3\x84RGER.CSV", true},
      {{}, {}, "\xC3\x84RGER.TMP", false},
  };
  for (const auto& c : cases) {
    const WatchFilter filter{normalise_patterns(c.include), normalise_patterns(c.exclude)};
    EXPECT_EQ(watch_accepts(filter, c.rel), c.accepted) << c.rel;
  }
}

// A server that reads "\" as "/" and trims trailing dots and spaces as
// Windows does must never read a relative path as absolute, as a drive or as
// a step out of the remote folder.
TEST(EscapesRemoteFolder, Table) {
  struct Case {
    const char* rel;
    bool escapes;
  } cases[] = {
      // empty parts
      {"", true},
      {"\\lead.csv", true},
      {"/lead.csv", true},
      {"x\\", true},
      {"x/", true},
      {"a\\\\b.csv", true},
      {"a//b.csv", true},
      {"a/\\b.csv", true},
      // parts made only of dots and spaces
      {".", true},
      {"..", true},
      {"x\\..\\..\\escape.csv", true},
      {"a\\.\\b.csv", true},
      {"q\\...\\z.csv", true},
      {"sp\\.. \\k.csv", true},
      {"a/ /b.csv", true},
      {" ", true},
      {"run/. . ./x.csv", true},
      {"x.csv\\..", true},
      // drives
      {"C:\\win.csv", true},
      {"c:/win.csv", true},
      {"C:", true},
      {"Z:win.csv", true},
      {"C: \\x.csv", true},
      // names that only look near
      {"a.csv", false},
      {"run1/a.csv", false},
      {"lab\\run1.csv", false},
      {"x\\..y.csv", false},
      {"x\\y..\\z.csv", false},
      {"report.csv.", false},
      {"report.csv ", false},
      {"t. /in.csv", false},
      {"..a", false},
      {"a b/c d.csv", false},
      {"1:x.csv", false},
      {"ab:x.csv", false},
      {"run/C:/x.csv", false},
      {"\xC3\x84:x.csv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(escapes_remote_folder(c.rel), c.escapes) << c.rel;
}

// A remote prefix meets the rule of the file paths once its outer
// separators are gone, and the refusal names the part that breaks it.
TEST(RemotePrefix, TheRuleOfTheRemoteNamesNamingThePart) {
  const std::string empty_part = "it has an empty part (two separators in a row)";
  const auto dots = [](const char* part) {
    return "its part " + quoted_form(part) + " is empty once its trailing dots and spaces are removed";
  };
  const auto drive = [](const char* part) { return "its first part " + quoted_form(part) + " names a drive"; };
  struct Case {
    const char* prefix;
    std::optional<std::string> fault;
    const char* folder;  // what remote_prefix_folder leaves
  } cases[] = {
      // prefixes that worked and still do
      {"hplc-2", std::nullopt, "hplc-2"},
      {"results/2024", std::nullopt, "results/2024"},
      {"/lead/", std::nullopt, "lead"},
      {"\\Lab 2\\HPLC\\", std::nullopt, "Lab 2\\HPLC"},
      {".hidden/a..b", std::nullopt, ".hidden/a..b"},
      {"run1.", std::nullopt, "run1."},
      {"lab/C:", std::nullopt, "lab/C:"},
      // no folder at all: the files go where they would without a prefix
      {"", std::nullopt, ""},
      {"/", std::nullopt, ""},
      {"/\\/\\", std::nullopt, ""},
      // what the rule refuses
      {"..", dots(".."), ".."},
      {".. ", dots(".. "), ".. "},
      {"...", dots("..."), "..."},
      {".", dots("."), "."},
      {" ", dots(" "), " "},
      {"/../x", dots(".."), "../x"},
      {"a/../b", dots(".."), "a/../b"},
      {"a/.. /b", dots(".. "), "a/.. /b"},
      {"x\\ .\\y", dots(" ."), "x\\ .\\y"},
      {"x/..", dots(".."), "x/.."},
      {"a//b", empty_part, "a//b"},
      {"a\\/b", empty_part, "a\\/b"},
      {"C:", drive("C:"), "C:"},
      {"C:\\x", drive("C:"), "C:\\x"},
      {"/c:/x", drive("c:"), "c:/x"},
      {"Z:run", drive("Z:run"), "Z:run"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_prefix_fault(c.prefix), c.fault) << c.prefix;
    EXPECT_EQ(remote_prefix_folder(c.prefix), c.folder) << c.prefix;
  }
}

}  // namespace
}  // namespace vi
