// Raw SQL on a queue database through a connection of its own, for tests
// that plant rows the store itself would never write.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vi::testing {

// Runs `statement`; returns "" on success, else SQLite's message.
std::string run_sql(const std::filesystem::path& db, const std::string& statement);

// Runs the query `statement`; the first column of each row as text (NULL as
// ""), or one entry "error: {SQLite's message}".
std::vector<std::string> query_sql(const std::filesystem::path& db, const std::string& statement);

// Adds a row for the file (watch text, rel) whose size is not a number, so
// every lookup of that file fails; returns what run_sql returns.
std::string plant_unreadable_row(const std::filesystem::path& db, const std::string& watch, const std::string& rel);

// Damages a closed database as a failing disk does: every page after the
// first (which holds the header and the schema, so the file still opens) is
// overwritten with the same garbage, so every table and index is unreadable
// and every statement on them fails with SQLite's "database disk image is
// malformed". Returns "" on success, else what went wrong. No write-ahead log
// may be left beside the file: its pages would be read in place of these.
std::string garble_pages(const std::filesystem::path& db);

}  // namespace vi::testing
