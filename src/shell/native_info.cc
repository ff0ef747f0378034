/*
 * Assembles the NativeInfo record the page reads, turns it into compact JSON and splices it into
 * the bootstrap script. native_info merges the "ornix" settings, the environment and
 * kCapabilities. follow_notification_server later changes only the capability list, on the main
 * thread. When that list changes, it replaces the main window's init script for later documents
 * and queues an event for the loaded page through PageEvents.
 */
#include "shell/native_info.h"

#include <algorithm>
#include <cstdlib>

#include "framework/async.h"
#include "notifications/notifications.h"
#include "shell/bootstrap_script.h"
#include "shell/native_log.h"
#include "shell/page_events.h"
#include "shell/settings.h"

namespace shell {

NativeInfoEnvironment NativeInfoEnvironment::current(const BuildSettings& settings) {
  // Verbose is on whenever the variable is set, even to an empty value.
  return {.built_in_web_origin = std::string(settings.web_origin),
          .notifications_available = notifications::available(),
          .verbose = std::getenv("ORNIX_NATIVE_VERBOSE") != nullptr};
}

NativeInfo native_info(const fw::App& app, std::optional<std::string> web_build,
                       const NativeInfoEnvironment& environment) {
  NativeInfo info;
  // An empty-string setting is a value and wins over the built-in origin, as the tests show for
  // flavor.
  info.web_origin = shell_setting(app, "webOrigin").value_or(environment.built_in_web_origin);
  // The list keeps table order and never holds a Never entry. notifications, when listed, is last
  // because it is the last entry that can be offered.
  for (const auto& [name, offered] : kCapabilities) {
    if (offered == Offered::Always || (offered == Offered::WithNotifications && environment.notifications_available))
      info.capabilities.emplace_back(name);
  }
  info.shell_version = app.config().package.version;
  info.flavor = shell_setting(app, "flavor").value_or("prod");
  // updateOrigin falls back to the resolved web origin, so a configured webOrigin also sets it.
  info.update_origin = shell_setting(app, "updateOrigin").value_or(info.web_origin);
  info.app_id = app.config().package.identifier;
  info.verbose_logging = environment.verbose;
  info.web_build = std::move(web_build);
  info.platform = "linux";
  info.bridge_version = kBridgeVersion;
  return info;
}

NativeInfo with_notifications(NativeInfo info, bool available) {
  // Erasing first means that calling with true twice never lists the entry twice. Appending puts
  // it last, the same place native_info gives it.
  std::erase(info.capabilities, "notifications");
  if (available) info.capabilities.emplace_back("notifications");
  return info;
}

std::string capabilities_event_script(const NativeInfo& info) {
  const fw::Json detail{{"capabilities", info.capabilities}};
  return "window.dispatchEvent(new CustomEvent('ornix:capabilities-changed', { detail: " + detail.dump() + " }))";
}

void follow_notification_server(fw::App& app, NativeInfo info, std::shared_ptr<void> first_load_hold) {
  struct Followed {
    NativeInfo info;
    std::shared_ptr<void> hold;
  };
  // Shared ownership keeps the record and the hold alive across the adapter's callback and every
  // task it posts.
  auto followed = std::make_shared<Followed>(Followed{std::move(info), std::move(first_load_hold)});
  std::weak_ptr<fw::App> weak = app.handle();
  notifications::watch_availability([followed, weak](bool available) {
    // The news comes on the adapter's thread; the description is the main thread's.
    fw::post_main([followed, weak, available] {
      auto handle = weak.lock();
      if (!handle) return;
      NativeInfo now = with_notifications(followed->info, available);
      // Only a real change replaces the script and sends the event. Repeated reports of the same
      // availability just release the hold.
      if (now.capabilities != followed->info.capabilities) {
        followed->info = std::move(now);
        // The new script serves documents loaded from now on. Under the key "capabilities", only
        // the newest event waits while no in-app page is loaded.
        if (auto window = handle->window("main")) window->replace_init_script(prepare_bootstrap(followed->info));
        if (auto events = handle->state<PageEvents>())
          events->send_latest("capabilities", capabilities_event_script(followed->info));
      }
      // The first report releases the hold; on later reports the pointer is already empty and
      // resetting it does nothing.
      followed->hold.reset();
    });
  });
}

std::string to_json(const NativeInfo& info) {
  fw::OrderedJson j;
  j["platform"] = info.platform;
  j["shellVersion"] = info.shell_version;
  j["bridgeVersion"] = info.bridge_version;
  j["flavor"] = info.flavor;
  j["webOrigin"] = info.web_origin;
  j["updateOrigin"] = info.update_origin;
  j["webBuild"] = info.web_build ? fw::OrderedJson(*info.web_build) : fw::OrderedJson(nullptr);
  j["appId"] = info.app_id;
  j["capabilities"] = info.capabilities;
  j["verboseLogging"] = info.verbose_logging;
  // Replacement of invalid UTF-8 keeps serialisation total.
  std::string text = j.dump(-1, ' ', false, fw::OrderedJson::error_handler_t::replace);
  // The text also lands in the script's header comment: the line and
  // paragraph separators would end a line comment there, so write them as
  // escapes (the same JSON value).
  static constexpr std::string_view kSeparators[] = {"\\u2028", "\\u2029"};
  static constexpr std::string_view kRaw[] = {"\xE2\x80\xA8", "\xE2\x80\xA9"};
  // Each raw separator is three bytes and its escape is six characters. The search resumes after
  // the inserted escape, so the text just written is never scanned again.
  for (std::size_t i = 0; i < 2; ++i) {
    for (auto at = text.find(kRaw[i]); at != std::string::npos; at = text.find(kRaw[i], at + kSeparators[i].size()))
      text.replace(at, kRaw[i].size(), kSeparators[i]);
  }
  return text;
}

std::string prepare_bootstrap(const NativeInfo& info, std::string_view script_template) {
  static constexpr std::string_view kPlaceholder = "__ORNIX_NATIVE_INFO__";
  const std::string json = to_json(info);
  std::string out;
  // The reserve covers two copies of the JSON, as in a template with one placeholder in its header
  // comment and one in code.
  out.reserve(script_template.size() + 2 * json.size());
  std::size_t pos = 0;
  while (true) {
    // The search runs over the template, not the output, so inserted JSON is never scanned again,
    // even if it contains the placeholder text.
    auto hit = script_template.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(script_template.substr(pos, hit - pos));
    out.append(json);
    pos = hit + kPlaceholder.size();
  }
  // This adds the tail after the last placeholder, or the whole template when it has none.
  out.append(script_template.substr(pos));
  return out;
}

std::string prepare_bootstrap(const NativeInfo& info) { return prepare_bootstrap(info, bootstrap_script()); }

}  // namespace shell
