// The texts that the service managers are given: the command line of a
// Windows service, the permission tool's arguments, systemd's unit file.
// Pure functions, built on every platform, so that tests check each form
// everywhere.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace vi::platform {

// The command line that the Service Control Manager starts: the program and
// each argument quoted by quote_windows_arg (base/arg_quote.h), separated by
// one blank, so the service receives exactly `args`.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// The two argument lists of the system tool icacls that give `account` the
// data folder `dir` (its text): first the grant list (inherited entries
// removed; full control for the local system and the Administrators, modify
// for the account, each inherited by subfolders and files; no success
// messages), then the reset list (everything below the folder back to what
// it inherits, recursively, continuing on errors).
std::array<std::vector<std::string>, 2> data_dir_acl_args(std::string_view dir, std::string_view account);

// One word of a systemd command line (ExecStart=), read back by systemd as
// exactly `word`: "%" becomes "%%" and "$" becomes "$$" (systemd expands
// specifiers and variables); an empty word, or one with white space, a
// quote, a backslash or a control character, is put in double quotes with
// "\" and '"' escaped by a backslash and control characters written as C
// escapes.
std::string systemd_exec_word(std::string_view word);

// The program of a systemd command line, read back by systemd as exactly
// `program`: systemd expands specifiers in it but no variables, so "%" becomes
// "%%" and "$" stays; a path with white space is put in double quotes. A
// path that holds a quote, a backslash or a control character cannot be
// written at all: systemd refuses it (systemd_can_start_program).
std::string systemd_exec_program(std::string_view program);

// False when systemd refuses `program` as the program of a unit: its path
// holds a quote, a backslash or a control character.
bool systemd_can_start_program(std::string_view program);

// The arguments of a command line that windows_command_line wrote, the
// program first, read by the C runtime's rules (blanks and tabs separate;
// 2n backslashes before a quote give n and the quote opens or closes, 2n+1
// give n and a quote; other backslashes are taken as they are).
std::vector<std::string> windows_command_words(std::string_view command_line);

// The words of the ExecStart= line of a unit file that systemd_unit_text
// wrote, the program first, each as systemd reads it ("%%" and "$$" taken
// back, quotes and C escapes undone); none when the unit has no such line.
std::optional<std::vector<std::string>> systemd_exec_words(std::string_view unit_text);

// The value after "--data-dir" in `args`, the program's arguments; none
// when there is none.
std::optional<std::string> data_dir_arg(const std::vector<std::string>& args);

// The unit file of `definition`: systemd's counterpart of the Service Control
// Manager's registration. A notify service started after the network is
// online, run by the account, restarted on failure after the first restart
// delay, given its stop timeout, allowed to take file leases on files it does
// not own (the probe for files still being written), and started at boot.
std::string systemd_unit_text(const ServiceDefinition& definition);

}  // namespace vi::platform
