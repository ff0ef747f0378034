/*
 * Starts the application: it builds the framework context on a thread with a larger stack, opens
 * the store of web builds, and gives the builder the plugins, the shared state and the command
 * registry before running it. The builder later calls the setup hook with the live app. The hook
 * starts notifications, creates the main window and listens for deep links. Outside the
 * development shell it also tells the page about a web build rejected at launch and starts the
 * update check. Downloads, opened URLs, page events, kept settings and the web bundle are handed
 * over with `manage`, so the hook can look them up through the app.
 */
#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <pthread.h>

#include "deep_link/deep_link.h"
#include "framework/embedded_assets.h"
#include "framework/log.h"
#include "framework/paths.h"
#include "lib/commands.h"
#include "lib/config.h"
#include "lib/startup.h"
#include "notifications/notifications.h"
#include "shell/downloads.h"
#include "shell/kept_settings.h"
#include "shell/main_window.h"
#include "shell/native_info.h"
#include "shell/native_log.h"
#include "shell/page_events.h"
#include "web_bundle/web_bundle.h"

namespace lib {
namespace {

// Carries the settings into the thread and the result back out; the result reads as an error until
// the thread assigns it.
struct ContextJob {
  const BuildSettings* settings;
  std::expected<fw::Context, std::string> result = std::unexpected("not built");
};

// The job lives on the caller's stack and stays valid because build_context_or_exit joins this
// thread before it reads the result or returns.
void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_context(*job->settings, std::make_unique<fw::EmbeddedAssets>(embedded_web_build()));
  return nullptr;
}

}  // namespace

// The calling thread blocks on the join, so the call stays synchronous even though the work runs
// on a thread with an 8 MiB stack.
fw::Context build_context_or_exit(const BuildSettings& settings) {
  ContextJob job{.settings = &settings};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0)
    fw::fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.result.error().c_str());
    std::fflush(stderr);
    // `_Exit` ends the process without atexit handlers or static destructors, so the flush above
    // is what gets the message onto standard error.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

std::expected<void, std::string> setup_hook(fw::App& app, const std::shared_ptr<web_bundle::WebBundle>& bundle,
                                            const BuildSettings& settings) {
  // The first document should know whether notifications work: its load
  // waits (briefly) for the bus's answer.
  auto notification_news = app.hold_first_load("the notification server");
  notifications::init(app.handle());
  auto label = bundle->active_build();
  auto info = shell::native_info(app, label, shell::NativeInfoEnvironment::current(settings));
  if (fw::log::enabled(fw::log::Level::Info)) {
    fw::log::info("ornix_chat_lib", "ORNIX " + info.platform + " " + info.shell_version + " (" + info.flavor +
                                        ") web bundle " + info.web_build.value_or("unknown"));
  }
  // If the window cannot be created, the rest of setup is skipped and the error goes back to the
  // framework.
  if (auto created = shell::create_main_window(app, info); !created) return created;
  shell::follow_notification_server(app, info, std::move(notification_news));
  deep_link::listen(app);
  if (const std::string& server = app.config().dev_server; !server.empty()) {
    // Its pages are the development server's: no web build is served, staged or confirmed.
    fw::log::info("ornix_chat_lib", "development shell: pages come from " + server + "; web build updates are off");
    return {};
  }
  // The page events state may be absent, so the sink checks it on every call; it holds the state
  // by shared pointer because the update check can call it after this hook has returned.
  auto events = app.state<shell::PageEvents>();
  auto to_page = [events](std::string script) {
    if (events) events->send(std::move(script));
  };
  if (auto rejected = bundle->rejected_at_launch()) to_page(web_bundle::rejected_event_script(*rejected));
  bundle->spawn_update_check(info.update_origin, to_page);
  return {};
}

// Where the settings that stick live: the application's data directory.
static std::optional<std::filesystem::path> kept_settings_dir(const fw::Context& context) {
  auto dir = fw::paths::app_data_dir(context.config.package.identifier);
  if (!dir) return std::nullopt;
  return *dir;
}

int run(int argc, char** argv, const BuildSettings& settings) {
  fw::Context context = build_context_or_exit(settings);
  // The development shell leaves the store of web builds alone: its pages come
  // from the development server, so no launch may count for a build.
  auto bundle = context.config.dev_server.empty() ? web_bundle::install(context, settings)
                                                  : std::make_shared<web_bundle::WebBundle>();

  // `bundle` is shared by the managed state and the setup lambda. `settings` is captured by
  // reference, which is why run.h requires it to outlive the application.
  fw::Builder builder;
  builder.log_plugin(shell::log_plugin_config())
      .opener_plugin(fw::LinkInterception::Off)
      .deep_link_plugin()
      .manage(std::make_shared<shell::Downloads>())
      .manage(std::make_shared<deep_link::OpenUrls>())
      .manage(std::make_shared<shell::PageEvents>())
      .manage(std::make_shared<shell::KeptSettings>(kept_settings_dir(context)))
      .manage(bundle)
      .commands(registry())
      .setup([bundle, &settings](fw::App& app) { return setup_hook(app, bundle, settings); });
  return builder.run(std::move(context), argc, argv);
}

}  // namespace lib

// Defined by the embedded web build linked into the executable.
fw::EmbeddedTable ornix_web_build();

// Wraps the table defined outside the library so that tests can reach the built-in web build
// through startup.h.
fw::EmbeddedTable lib::embedded_web_build() { return ornix_web_build(); }
