#include "deep_link/deep_link.h"

#include <algorithm>
#include <utility>

#include "framework/log.h"
#include "shell/loggable.h"

namespace deep_link {
namespace {

constexpr std::string_view kTarget = "ornix_chat_lib::deep_link";
constexpr std::string_view kCallback = "window.__ORNIX_NATIVE_OPEN_URL__ && window.__ORNIX_NATIVE_OPEN_URL__()";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The payload of "deep-link://new-url": a JSON array of absolute URLs. Anything
// else, including one unparseable member, voids the whole event.
std::optional<std::vector<fw::Url>> parse_payload(const std::string& payload) {
  auto parsed = fw::parse_json(payload, fw::DuplicateKeys::Allow);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<fw::Url> urls;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    auto url = fw::Url::parse(item.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace

bool OpenUrls::remember(const std::string& text) {
  std::lock_guard lock(recent_mutex_);
  if (std::ranges::find(recent_, text) != recent_.end()) return false;
  recent_.push_back(text);
  while (recent_.size() > kRecentCapacity) recent_.pop_front();
  return true;
}

void OpenUrls::queue(std::string text) {
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(std::move(text));
  while (pending_.size() > kPendingCapacity) pending_.pop_front();
}

std::vector<std::string> OpenUrls::take() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken = std::exchange(pending_, {});
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool accepted(const fw::Url& url, std::string_view app_id) {
  return equal_ignoring_ascii_case(url.scheme(), app_id) && url.host() &&
         (*url.host() == "auth" || *url.host() == "mcp") && url.username().empty() && !url.password() && !url.port();
}

void deliver(fw::App& app, const std::vector<fw::Url>& urls) {
  auto open_urls = app.state<OpenUrls>();
  if (!open_urls) return;
  const std::string& app_id = app.config().package.identifier;
  bool queued = false;
  for (const auto& url : urls) {
    if (!accepted(url, app_id)) {
      fw::log::warn(kTarget, "ignoring link " + shell::deep_link_loggable(url));
      continue;
    }
    const std::string& text = url.str();
    if (!open_urls->remember(text)) continue;
    open_urls->queue(text);
    fw::log::info(kTarget, "link into the app: " + shell::deep_link_loggable(url));
    queued = true;
  }
  if (!queued) return;
  auto window = app.window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
  window->eval(std::string(kCallback));
}

void listen(fw::App& app) {
  // The application owns its listeners, so the listener may hold it by reference.
  app.listen("deep-link://new-url", [&app](const std::string& payload) {
    if (auto urls = parse_payload(payload)) deliver(app, *urls);
  });
  auto current = app.deep_link_current();
  if (!current) {
    fw::log::warn(kTarget, "could not read the launch link: " + current.error());
    return;
  }
  if (!*current || (*current)->empty()) return;
  std::vector<fw::Url> urls;
  for (const auto& text : **current) {
    auto url = fw::Url::parse(text);
    if (url) {
      urls.push_back(std::move(*url));
    } else {
      // The facility hands over whatever the desktop passed on the command line.
      fw::log::warn(kTarget, "ignoring a launch link that is not a URL: " + url.error());
    }
  }
  if (!urls.empty()) deliver(app, urls);
}

std::vector<std::string> native_take_open_urls(OpenUrls& urls) { return urls.take(); }

}  // namespace deep_link
