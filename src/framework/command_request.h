// What the ipc scheme reads from a page's request before any command runs:
// the command's name from the request path and its argument object from the
// body. Both are pure, so every hostile request is a row in a unit table.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace fw {

// The request path without its one separator slash, percent-decoded: the
// page sends "/" followed by the encoded name, so "//native_log" names
// "/native_log", which no command has.
std::string command_name(std::string_view request_path);

// The most values (keys included) a command's arguments may hold: a menu of
// the most items a menu holds is under 70,000; a body of tiny values would
// otherwise become twenty times its size in memory.
inline constexpr std::size_t kMaxArgumentValues = 256u * 1024u;

// The argument object of a command: an empty body is an empty object. A
// lone UTF-16 surrogate in a string (the page's own text cut in the middle of
// a pair) becomes U+FFFD rather than voiding the call. Fails with "invalid
// JSON in the arguments of command {name}: …", "the arguments of command
// {name} are nested deeper than 64 levels", "the arguments of command {name}
// hold more than 262144 values" or "the arguments of command {name} must be a
// JSON object".
std::expected<Json, std::string> command_arguments(std::string_view command, std::string_view body);

}  // namespace fw
