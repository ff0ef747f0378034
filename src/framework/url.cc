#include "framework/url.h"

#include <algorithm>
#include <array>
#include <memory>

#include <glib.h>

namespace fw {
namespace {

constexpr GUriFlags kFlags = static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED |
                                                    G_URI_FLAGS_PARSE_RELAXED);

bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 5> kSpecial{"http", "https", "ws", "wss", "ftp"};
  return std::ranges::find(kSpecial, scheme) != kSpecial.end();
}

std::optional<std::string> opt(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "invalid URL";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<Url, std::string> from_guri(GUri* raw);

}  // namespace

class UrlBuilder {
 public:
  static std::expected<Url, std::string> build(GUri* uri) {
    Url url;
    url.scheme_ = g_uri_get_scheme(uri);
    std::ranges::transform(url.scheme_, url.scheme_.begin(),
                           [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
    url.username_ = g_uri_get_user(uri) != nullptr ? g_uri_get_user(uri) : "";
    url.password_ = opt(g_uri_get_password(uri));
    url.host_ = opt(g_uri_get_host(uri));
    int port = g_uri_get_port(uri);
    if (port >= 0) url.port_ = static_cast<std::uint16_t>(port);
    url.path_ = g_uri_get_path(uri);
    url.query_ = opt(g_uri_get_query(uri));
    url.fragment_ = opt(g_uri_get_fragment(uri));
    if (is_special(url.scheme_)) {
      if (!url.host_ || url.host_->empty()) return std::unexpected("empty host");
      for (char c : *url.host_) {
        if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '\\')
          return std::unexpected("invalid domain character");
      }
      std::ranges::transform(*url.host_, url.host_->begin(),
                             [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
      if (url.path_.empty()) url.path_ = "/";
    }
    UriPtr normal(g_uri_build_with_user(
        // GLib refuses a password without a user (and the URL would come back
        // null), so an empty user is kept when a password is present.
        kFlags, url.scheme_.c_str(), url.username_.empty() && !url.password_ ? nullptr : url.username_.c_str(),
        url.password_ ? url.password_->c_str() : nullptr, nullptr,
        url.host_ ? url.host_->c_str() : nullptr, port, url.path_.c_str(),
        url.query_ ? url.query_->c_str() : nullptr, url.fragment_ ? url.fragment_->c_str() : nullptr));
    if (!normal) return std::unexpected("invalid URL");
    char* text = g_uri_to_string(normal.get());
    url.text_ = text;
    g_free(text);
    return url;
  }
};

namespace {
std::expected<Url, std::string> from_guri(GUri* raw) {
  UriPtr uri(raw);
  return UrlBuilder::build(uri.get());
}
}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  std::string owned(text);
  GError* error = nullptr;
  if (g_uri_peek_scheme(owned.c_str()) == nullptr) return std::unexpected("relative URL without a base");
  GUri* uri = g_uri_parse(owned.c_str(), kFlags, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  return from_guri(uri);
}

std::expected<Url, std::string> Url::resolve(const Url& base, std::string_view reference) {
  GError* error = nullptr;
  UriPtr base_uri(g_uri_parse(base.str().c_str(), kFlags, &error));
  if (!base_uri) return std::unexpected(take_error(error));
  std::string owned(reference);
  GUri* uri = g_uri_parse_relative(base_uri.get(), owned.c_str(), kFlags, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  return from_guri(uri);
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
