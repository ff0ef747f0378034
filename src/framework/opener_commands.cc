// The URL opener's commands. Opening is granted for the schemes a person
// expects a link to leave the app with (mail, telephone, the web) and no
// other, for any host and path; a named application to open with is refused.
#include <algorithm>
#include <array>

#include "framework/args.h"
#include "framework/core/commands.h"
#include "framework/try.h"
#include "framework/url.h"

namespace fw {
namespace {

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"mailto", "tel", "http", "https"};

Answer open_url(const Invoke& call, const Args& args) {
  auto text = ORNIX_TRY(args.string("url", kAnyLength, Nul::Keep));
  if (!ORNIX_TRY(args.json("with"))->is_null())
    return std::unexpected("opening with a named application is not allowed");
  auto url = Url::parse(text);
  if (!url || std::ranges::find(kOpenableSchemes, url->scheme()) == kOpenableSchemes.end())
    return std::unexpected("Not allowed to open url " + text);
  // The text of the URL that was checked, not the page's: a handler parses
  // the page's spelling by its own rules.
  call.app->opener().open_url(url->str(),
                              [responder = call.responder](auto opened) { answer_done(*responder, opened); });
  return answered_later();
}

Answer reveal_item_in_dir(const Invoke& call, const Args& args) {
  // A path ends at its first NUL for the file system: "/a\0/b" would show "/a".
  auto path = ORNIX_TRY(args.string("path", kAnyLength));
  call.app->opener().reveal(path, [responder = call.responder](auto shown) { answer_done(*responder, shown); });
  return answered_later();
}

// clang-format off
constexpr std::array kOpener = std::to_array<Command>({
    {"plugin:opener|open_url", Mode::Sync, Grant::Capability, {{"url", Type::String}, {"with", Type::Any, Presence::Optional, "null"}},
     "null", open_url},
    {"plugin:opener|reveal_item_in_dir", Mode::Sync, Grant::Capability, {{"path", Type::String}},
     "null", reveal_item_in_dir},
});
// clang-format on

}  // namespace

std::span<const Command> opener_commands() { return kOpener; }

}  // namespace fw
