// Strict conversion of a command's page arguments: no coercion between JSON
// types, and every rejection names the key, the command and the reason.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "shell/system_bars.h"

namespace lib {

class Args {
 public:
  Args(const fw::Json& object, std::string_view command) : object_(object), command_(command) {}

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<shell::Edge, std::string> edge(std::string_view key) const;

 private:
  const fw::Json* member(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;

  const fw::Json& object_;
  std::string_view command_;
};

// The JSON type of a value as a reason text uses it ("a string", "null", ...).
std::string describe_type(const fw::Json& value);

}  // namespace lib
