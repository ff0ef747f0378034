// The command table and the one command handler of the application.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "framework/app.h"

namespace lib {

// Ordered, so that records with a fixed member order keep it on the way to the page.
using CommandResult = std::expected<fw::OrderedJson, std::string>;

// Sync: answered inside the command handler on the main thread. Async: on a
// worker, for bodies that wait. InOrder: on a worker too, one at a time in the
// order the page called them, for bodies that wait and must not overtake each
// other (a start and the stop after it).
enum class Mode : unsigned char { Sync, Async, InOrder };

struct Command {
  std::string_view name;
  Mode mode;
  CommandResult (*run)(fw::Invoke& call);
};

std::span<const Command> command_table();

// Selects the command by exact name and answers through the call's responder.
// Returns false when no command has that name.
bool dispatch(fw::Invoke& call);

}  // namespace lib
