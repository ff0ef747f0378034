// Reading the page's arguments of a framework command. Every member is
// hostile until one of these readers has checked its type, size and range;
// the texts name the key and the command the way the opener's do:
// "invalid args `rid` for command `close`: expected an unsigned integer".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace fw::core {

enum class Presence : std::uint8_t { Required, Optional };

class Args {
 public:
  // `command` is the short name after the area, as the texts show it.
  Args(const Json& args, std::string_view command) : args_(args), command_(command) {}

  // A JSON string of at most `max_bytes` bytes without NUL characters (the
  // platform's texts end at the first one, so what was checked would not be
  // what is shown or opened).
  std::expected<std::string, std::string> string(std::string_view key, std::size_t max_bytes) const;
  // Missing or null is no value.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key,
                                                                         std::size_t max_bytes) const;
  // An integer from `min` to `max`, written without fraction or exponent.
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key, std::int64_t min,
                                                                           std::int64_t max) const;
  // A resource or listener id: an unsigned integer below 2^53, which every
  // page number holds exactly.
  std::expected<std::uint64_t, std::string> id(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_id(std::string_view key) const;
  // A finite number from `min` to `max`.
  std::expected<double, std::string> number(std::string_view key, double min, double max) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  // Any JSON value; missing is null.
  const Json& value(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> read_integer(std::string_view key, std::int64_t min,
                                                                       std::int64_t max, Presence presence) const;

  const Json& args_;
  std::string_view command_;
};

}  // namespace fw::core
