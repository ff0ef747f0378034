// Absolute URLs, parsed by RFC 3986 with the few rules of web browsers that
// the shell relies on: lower-case schemes, and hosts required and lower-cased
// for the web schemes.
//
// Parsing is total: any text gives a URL or a fixed error text (never a piece
// of the input). Nothing is ever percent-decoded, so a host written as
// "au%74h" stays "au%74h". Characters that a URL may not hold raw (spaces,
// quotes, non-ASCII bytes, …) are percent-encoded outside the host, and the
// text of a parsed URL is built from its checked parts: it is printable ASCII
// and parses again to the same URL, so what was checked is what is used.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fw {
class UrlBuilder;

class Url {
 public:
  // Fails with "relative URL without a base", "empty host", "control character
  // in URL", "invalid domain character", "invalid host character", "invalid
  // IPv6 address" or "invalid port".
  static std::expected<Url, std::string> parse(std::string_view text);
  // RFC 3986 reference resolution of `reference` against `base`.
  static std::expected<Url, std::string> resolve(const Url& base, std::string_view reference);
  // The lower-cased scheme of a text that may not parse as a whole; empty when
  // it does not begin with one.
  static std::string scheme_of(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // Absent for URLs such as mailto:x; present but empty for file:///x. An IPv6
  // address keeps its brackets.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The URL as text (percent-escapes kept as given).
  const std::string& str() const { return text_; }

  // Port, or the scheme's default port for http(s) and ws(s).
  std::optional<std::uint16_t> effective_port() const;
  // Same scheme, host and port.
  bool same_origin(const Url& other) const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

  friend class UrlBuilder;

 private:
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string text_;
};

}  // namespace fw
