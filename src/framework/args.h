// Reading a command's page arguments. Every member is hostile until one of
// these readers has checked its type, size and range, with no coercion between
// JSON types; every rejection names the key, the command and the reason:
// "invalid args `rid` for command `close`: expected an unsigned integer".
// A body reads only the arguments its command's row declares, with the type
// and presence declared there, so the page's declarations, which the build
// writes from the rows, are what the body reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/command.h"
#include "framework/json.h"

namespace fw {

// No limit on a string's length beyond the body's own.
inline constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// Refuse: the platform's texts end at the first NUL, so what was checked would
// not be what is shown or opened. Keep: the body deals with NUL itself.
enum class Nul : std::uint8_t { Refuse, Keep };

class Args {
 public:
  // `command` is the name the texts show (Command::short_name); `params` the
  // arguments its row declares.
  Args(const Json& args, std::string_view command, std::span<const Param> params)
      : args_(args), command_(command), params_(params) {}
  // Arguments the call owns, whose strings take_string may move out.
  Args(Json& args, std::string_view command, std::span<const Param> params)
      : args_(args), owned_(&args), command_(command), params_(params) {}

  // A JSON string of at most `max_bytes` bytes.
  std::expected<std::string, std::string> string(std::string_view key, std::size_t max_bytes,
                                                 Nul nul = Nul::Refuse) const;
  // As string, but the text is moved out of arguments the call owns rather
  // than copied (a 22 MB image in base64 is tens of ms of copying); the key
  // then reads as missing.
  std::expected<std::string, std::string> take_string(std::string_view key, std::size_t max_bytes,
                                                      Nul nul = Nul::Refuse) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key, std::size_t max_bytes,
                                                                         Nul nul = Nul::Refuse) const;
  // An integer from `min` to `max`, written without fraction or exponent.
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key, std::int64_t min,
                                                                           std::int64_t max) const;
  // Any unsigned 64-bit integer.
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  // A resource or listener id: an unsigned integer below 2^53, which every
  // page number holds exactly.
  std::expected<std::uint64_t, std::string> id(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_id(std::string_view key) const;
  // A finite number from `min` to `max`.
  std::expected<double, std::string> number(std::string_view key, double min, double max) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  // Any JSON value, for the body to check; missing is null.
  std::expected<const Json*, std::string> json(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  // The member, null when missing; fails when the row does not declare the
  // key with this type and presence (a body that reads what its row does not
  // say: the row or the body is wrong).
  std::expected<const Json*, std::string> find(std::string_view key, Type type, Presence presence) const;
  std::expected<void, std::string> check_text(std::string_view key, const Json& v, std::size_t max_bytes,
                                              Nul nul) const;
  std::expected<std::string, std::string> checked_text(std::string_view key, const Json& v, std::size_t max_bytes,
                                                       Nul nul) const;
  std::expected<std::optional<std::int64_t>, std::string> read_integer(std::string_view key, std::int64_t min,
                                                                       std::int64_t max, Presence presence) const;
  std::expected<std::optional<std::uint64_t>, std::string> read_unsigned(std::string_view key, std::uint64_t max,
                                                                         Presence presence) const;

  const Json& args_;
  Json* owned_ = nullptr;
  std::string_view command_;
  std::span<const Param> params_;
};

}  // namespace fw
