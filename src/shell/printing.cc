/*
 * Prints a window, starting from the kept print setup and saving the choice back when KeptSettings
 * is present.
 */
#include "shell/printing.h"

#include "shell/kept_settings.h"

namespace shell {

std::expected<void, std::string> native_print(fw::App& app, fw::Window& window) {
  fw::PrintJob job;
  // Without KeptSettings the job keeps its default setup and nothing is remembered.
  if (auto kept = app.state<KeptSettings>()) {
    job.defaults = kept->print_setup();
    job.on_chosen = [kept](const fw::PrintSetup& chosen) { kept->remember_print_setup(chosen); };
  }
  return window.print(std::move(job));
}

}  // namespace shell
