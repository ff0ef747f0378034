/*
 * Parses absolute URLs and resolves references against a base. split cuts text into scheme,
 * authority, path, query and fragment without checking them. UrlBuilder::build then checks the
 * host and port, percent-encodes the other parts and serializes the result into the Url's text.
 * parse rejects control characters and relative text before building. resolve merges a reference
 * with the re-split text of its base and removes dot segments before handing the result to the
 * same build.
 */
#include "framework/url.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <arpa/inet.h>

#include "framework/try.h"

namespace fw {
namespace {

bool is_special(std::string_view scheme) {
  // Only these schemes require a host and have it lower-cased. With one of them an empty path
  // becomes "/".
  static constexpr std::array<std::string_view, 5> kSpecial{"http", "https", "ws", "wss", "ftp"};
  return std::ranges::find(kSpecial, scheme) != kSpecial.end();
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

enum class Part : std::uint8_t { User, Password, Path, Query, Fragment };

// What a part may hold raw by RFC 3986. A '%' always stays: an escape is
// never decoded, and a stray one is left as browsers leave it.
bool keeps(char c, Part part) {
  if (is_unreserved(c) || is_sub_delim(c) || c == '%') return true;
  switch (part) {
    case Part::User:
      return false;
    case Part::Password:
      return c == ':';
    case Part::Path:
      return c == ':' || c == '@' || c == '/';
    case Part::Query:
    case Part::Fragment:
      return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

std::string encode(std::string_view text, Part part) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keeps(c, part)) {
      out += c;
    } else {
      // Each byte becomes two upper-case hex digits: a space (0x20) gives "%20", and each byte of
      // a multi-byte UTF-8 letter gets its own escape.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view literal) {
  // Brackets included; the address comes back in its canonical form.
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  // The length cap and the character filter turn away most bad text before the copy and inet_pton.
  // The round trip through inet_ntop gives the canonical form, so two spellings of one address
  // yield the same host.
  if (inner.empty() || inner.size() > 45 ||
      !std::ranges::all_of(inner, [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
    return std::unexpected("invalid IPv6 address");
  std::string owned(inner);
  in6_addr address{};
  if (inet_pton(AF_INET6, owned.c_str(), &address) != 1) return std::unexpected("invalid IPv6 address");
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET6, &address, text.data(), text.size()) == nullptr)
    return std::unexpected("invalid IPv6 address");
  return "[" + std::string(text.data()) + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(host);
  }
  if (special) {
    if (host.empty()) return std::unexpected("empty host");
    std::string out;
    out.reserve(host.size());
    // Only unreserved and sub-delimiter bytes pass, so a '%' fails here. A web host is never
    // escaped, only lower-cased: "Example.COM" becomes "example.com".
    for (char c : host) {
      if (!is_unreserved(c) && !is_sub_delim(c)) return std::unexpected("invalid domain character");
      out += to_lower(c);
    }
    return out;
  }
  // Other schemes keep the host exactly as written, escapes included.
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      // Each '%' needs two hex digits after it. In "a%4" the test i + 2 >= 3 fails the host, while
      // "a%41" passes and skips both digits.
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2]))
        return std::unexpected("invalid host character");
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return std::unexpected("invalid host character");
    }
  }
  return std::string(host);
}

std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!std::ranges::all_of(text, is_digit)) return std::unexpected("invalid port");
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::unexpected("invalid port");
  return static_cast<std::uint16_t>(value);
}

// The five parts of a URI reference (RFC 3986, appendix B), as written.
struct Split {
  std::string scheme;  // lower case; empty for a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Split split(std::string_view text) {
  Split parts;
  parts.scheme = Url::scheme_of(text);
  if (!parts.scheme.empty()) text.remove_prefix(parts.scheme.size() + 1);
  if (text.starts_with("//")) {
    const auto end = std::min(text.find_first_of("/?#", 2), text.size());
    parts.authority = std::string(text.substr(2, end - 2));
    text.remove_prefix(end);
  }
  const auto path_end = std::min(text.find_first_of("?#"), text.size());
  parts.path = std::string(text.substr(0, path_end));
  text.remove_prefix(path_end);
  if (text.starts_with('?')) {
    const auto end = std::min(text.find('#'), text.size());
    parts.query = std::string(text.substr(1, end - 1));
    text.remove_prefix(end);
  }
  if (text.starts_with('#')) parts.fragment = std::string(text.substr(1));
  return parts;
}

bool has_control(std::string_view text) { return std::ranges::any_of(text, is_control); }

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  // Tracing "/a/b/../c": "/a" and "/b" are copied, then "/../c" turns the input into "/c" and
  // erases "/b" from the output. "/c" is appended last, giving "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      // Erasing from the last '/' drops the last output segment together with its slash. An empty
      // output stays empty, so a ".." above the root is ignored.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = std::min(input.find('/', 1), input.size());
      output.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return output;
}

}  // namespace

// Checks every part of a split absolute URL and builds the URL's text from
// the checked parts.
class UrlBuilder {
 public:
  static std::expected<Url, std::string> build(Split parts) {
    Url url;
    url.scheme_ = std::move(parts.scheme);
    const bool special = is_special(url.scheme_);
    if (parts.authority) {
      std::string_view authority = *parts.authority;
      // The last '@' ends the user information, so in "a@b@h" the user part is "a@b" and its '@'
      // is escaped to %40. The first colon splits user from password, so "u:p:q@h" gives user "u"
      // and password "p:q", which keeps its colon raw.
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        url.username_ = encode(userinfo.substr(0, colon), Part::User);
        if (colon != std::string_view::npos) url.password_ = encode(userinfo.substr(colon + 1), Part::Password);
        authority.remove_prefix(at + 1);
      }
      std::string_view host = authority;
      std::string_view port;
      // A bracketed host may hold colons, so the port is looked for only after the ']'.
      // "[::1]:8080" gives host "[::1]" and port "8080", while "[::1]x" fails.
      if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::unexpected("invalid IPv6 address");
        if (!after.empty()) port = after.substr(1);
      } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
      }
      url.host_ = ORNIX_TRY(parse_host(host, special));
      url.port_ = ORNIX_TRY(parse_port(port));
    } else if (special) {
      return std::unexpected("empty host");
    }
    url.path_ = encode(parts.path, Part::Path);
    if (special && url.path_.empty()) url.path_ = "/";
    // Without an authority a path may not begin with "//", or the text would
    // read as one.
    if (!url.host_ && url.path_.starts_with("//")) url.path_.insert(0, "/.");
    if (parts.query) url.query_ = encode(*parts.query, Part::Query);
    if (parts.fragment) url.fragment_ = encode(*parts.fragment, Part::Fragment);
    url.text_ = serialize(url);
    return url;
  }

 private:
  static std::string serialize(const Url& url) {
    std::string text = url.scheme_ + ":";
    if (url.host_) {
      text += "//";
      if (!url.username_.empty() || url.password_) {
        text += url.username_;
        if (url.password_) text += ":" + *url.password_;
        text += '@';
      }
      text += *url.host_;
      if (url.port_) text += ":" + std::to_string(*url.port_);
    }
    text += url.path_;
    if (url.query_) text += "?" + *url.query_;
    if (url.fragment_) text += "#" + *url.fragment_;
    return text;
  }
};

std::string Url::scheme_of(std::string_view text) {
  // A scheme must start with a letter and end at the first ':', with only letters, digits, '+',
  // '-' and '.' before it. "/a:b" gives an empty scheme, and so does text with no colon.
  if (text.empty() || !is_alpha(text.front())) return {};
  std::string scheme;
  for (char c : text) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += to_lower(c);
  }
  return {};
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  // Control characters are rejected before splitting. Otherwise encode would escape them in the
  // path or query, and a byte that should fail would turn into an accepted escape.
  if (has_control(text)) return std::unexpected("control character in URL");
  Split parts = split(text);
  if (parts.scheme.empty()) return std::unexpected("relative URL without a base");
  return UrlBuilder::build(std::move(parts));
}

std::expected<Url, std::string> Url::resolve(const Url& base, std::string_view reference) {
  if (has_control(reference)) return std::unexpected("control character in URL");
  Split r = split(reference);
  if (!r.scheme.empty()) {
    r.path = remove_dot_segments(r.path);
    return UrlBuilder::build(std::move(r));
  }
  // The base's text is already encoded, and encode always keeps '%', so re-splitting it and
  // building again leaves its escapes as they are rather than doubling them.
  Split b = split(base.str());
  Split t;
  t.scheme = b.scheme;
  t.fragment = std::move(r.fragment);
  if (r.authority) {
    t.authority = std::move(r.authority);
    t.path = remove_dot_segments(r.path);
    t.query = std::move(r.query);
    return UrlBuilder::build(std::move(t));
  }
  t.authority = std::move(b.authority);
  if (r.path.empty()) {
    t.path = std::move(b.path);
    t.query = r.query ? std::move(r.query) : std::move(b.query);
  } else {
    if (r.path.starts_with('/')) {
      t.path = remove_dot_segments(r.path);
    } else if (t.authority && b.path.empty()) {
      t.path = remove_dot_segments("/" + r.path);
    } else {
      const auto slash = b.path.rfind('/');
      // Merging keeps the base path up to its last '/'. Base path "/a/b" with "../x" gives
      // "/a/../x", which dot removal turns into "/x".
      t.path = remove_dot_segments((slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path);
    }
    t.query = std::move(r.query);
  }
  return UrlBuilder::build(std::move(t));
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  if (scheme_ == "http" || scheme_ == "ws") return 80;
  if (scheme_ == "https" || scheme_ == "wss") return 443;
  if (scheme_ == "ftp") return 21;
  return std::nullopt;
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && effective_port() == other.effective_port();
}

}  // namespace fw
