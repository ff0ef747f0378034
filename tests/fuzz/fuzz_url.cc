// URL parsing, the loggable forms, the deep-link filter and the log line take
// any text. A URL either parses or is refused; a parsed URL's text is
// printable ASCII that parses again to the same URL; a logged form holds no
// control character, '?', '#' or '@' and shows the very host that was
// checked; an accepted deep link stays accepted; a log record is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deep_link/deep_link.h"
#include "framework/log.h"
#include "framework/url.h"
#include "shell/loggable.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void check_form(const fw::Url& url, const std::string& form) {
  check(form.starts_with(url.scheme() + ":"));
  const std::string_view rest = std::string_view(form).substr(url.scheme().size() + 1);
  for (char c : rest) check(!is_control(static_cast<unsigned char>(c)) && c != '?' && c != '#' && c != '@');
  if (url.host()) check(rest.starts_with("//" + *url.host()));
}

void check_url(const fw::Url& url) {
  for (char c : url.str()) check(c > 0x20 && c < 0x7F);
  auto again = fw::Url::parse(url.str());
  check(again.has_value());
  check(again->str() == url.str() && again->scheme() == url.scheme() && again->username() == url.username() &&
        again->password() == url.password() && again->host() == url.host() && again->port() == url.port() &&
        again->path() == url.path() && again->query() == url.query() && again->fragment() == url.fragment());
  check_form(url, shell::loggable(url));
  check_form(url, shell::deep_link_loggable(url));
  if (deep_link::accepted(url, "com.ornix.chat")) {
    check(url.scheme() == "com.ornix.chat" && (url.host() == "auth" || url.host() == "mcp"));
    check(url.username().empty() && !url.password() && !url.port());
    check(deep_link::accepted(*again, "com.ornix.chat"));
  }
}

void check_line(std::string_view message) {
  const std::string line = fw::log::format_line(0, "webview", fw::log::Level::Info, message);
  check(line.find('\n') == line.size() - 1);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    check(!is_control(c));
    // C1 controls and the line and paragraph separators, in UTF-8.
    if (c == 0xC2 && i + 1 < line.size()) check(static_cast<unsigned char>(line[i + 1]) > 0x9F);
    if (c == 0xE2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80)
      check(static_cast<unsigned char>(line[i + 2]) != 0xA8 && static_cast<unsigned char>(line[i + 2]) != 0xA9);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)fw::Url::scheme_of(text);
  if (auto url = fw::Url::parse(text)) check_url(*url);
  static const fw::Url base = *fw::Url::parse("https://updates.example.com/builds/web?x=1#y");
  if (auto resolved = fw::Url::resolve(base, text)) check_url(*resolved);
  // A first line that parses is the base of the rest.
  if (const auto newline = text.find('\n'); newline != std::string_view::npos) {
    if (auto own_base = fw::Url::parse(text.substr(0, newline))) {
      if (auto resolved = fw::Url::resolve(*own_base, text.substr(newline + 1))) check_url(*resolved);
    }
  }
  check_line(text);
  return 0;
}
