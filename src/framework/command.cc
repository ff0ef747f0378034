#include "framework/command.h"

#include "framework/args.h"
#include "framework/async.h"
#include "framework/command_request.h"
#include "framework/try.h"

namespace fw {

std::string_view Command::short_name() const {
  auto bar = name.find('|');
  return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

Registry::Registry(std::initializer_list<std::span<const Command>> tables) {
  for (const auto& table : tables) {
    for (const Command& command : table) {
      if (!by_name_.emplace(command.name, &command).second)
        fatal("two commands are named " + std::string(command.name));
      rows_.push_back(&command);
    }
  }
}

const Command* Registry::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

namespace {

// The part of admission that needs the registry: who may call what.
std::expected<Admitted, std::string> admit_caller(const Request& request, const Registry& registry) {
  std::string name = command_name(request.path);
  const Command* command = registry.find(name);
  const bool trusted = request.from_app_window && request.origin == kAppOrigin;
  // Plugin commands exist only as far as they are granted; the application's
  // own commands are answered "not found" once the call is known to be well
  // formed.
  const bool plugin = name.starts_with("plugin:");
  if (!trusted || (plugin && (command == nullptr || command->grant != Grant::Capability)))
    return std::unexpected("Command " + name + " not allowed by ACL");
  if (request.method != "POST") return std::unexpected("commands must be sent with POST");
  return Admitted{.command = command, .name = std::move(name), .args = {}};
}

// The part that reads the body; it touches no shared state, so any thread may run it.
std::expected<Admitted, std::string> admit_arguments(Admitted caller, std::string_view body) {
  auto args = command_arguments(caller.name, body);
  if (!args) return std::unexpected(std::move(args.error()));
  if (caller.command == nullptr) return std::unexpected("Command " + caller.name + " not found");
  caller.args = std::move(*args);
  return caller;
}

Lane& argument_lane() {
  static auto* lane = new Lane();  // outlives workers still running at exit
  return *lane;
}

}  // namespace

std::expected<Admitted, std::string> admit(const Request& request, const Registry& registry,
                                           const BodyReader& read_body) {
  auto caller = ORNIX_TRY(admit_caller(request, registry));
  auto body = read_body();
  if (!body) return std::unexpected("could not read the command body: " + body.error());
  return admit_arguments(std::move(caller), *body);
}

void OrderedAdmission::admit(const Request& request, const Registry& registry, const BodyReader& read_body, Then then) {
  auto caller = admit_caller(request, registry);
  std::expected<std::string, std::string> body = std::unexpected("");
  if (caller) {
    body = read_body();
    if (!body) caller = std::unexpected("could not read the command body: " + body.error());
  }
  const bool large = caller && body->size() > kInlineBodyBytes;
  if (waiting_ == 0 && !large) return then(caller ? admit_arguments(std::move(*caller), *body) : std::move(caller));
  if (large && waiting_large_ >= kMaxWaitingLarge)
    return then(std::unexpected("too many large command bodies are waiting (" + std::to_string(kMaxWaitingLarge) +
                                "); try again when one has been answered"));
  ++waiting_;
  if (large) ++waiting_large_;
  // Through the lane even when there is nothing to read, so that it keeps its place.
  argument_lane().submit(
      [this, large, caller = std::move(caller), body = std::move(body), then = std::move(then)]() mutable {
        auto admitted = caller ? admit_arguments(std::move(*caller), *body) : std::move(caller);
        post_main([this, large, admitted = std::move(admitted), then = std::move(then)]() mutable {
          --waiting_;
          if (large) --waiting_large_;
          then(std::move(admitted));
        });
      });
}

// A value no JSON text or body produces.
Answer answered_later() { return OrderedJson(OrderedJson::value_t::discarded); }

void answer_done(Responder& responder, const std::expected<void, std::string>& result) {
  if (result)
    responder.resolve(OrderedJson(nullptr));
  else
    responder.reject(Json(result.error()));
}

namespace {

void run(const Command& command, const Invoke& call) {
  const Args args(call.args, command.short_name(), command.params.list());
  Answer answer = command.run(call, args);
  if (answer && answer->is_discarded()) return;
  if (answer)
    call.responder->resolve(std::move(*answer));
  else
    call.responder->reject(Json(std::move(answer.error())));
}

}  // namespace

void dispatch(const Command& command, Invoke call) {
  if (command.mode == Mode::Sync) {
    run(command, call);
    return;
  }
  // The call moves to the task: copying its arguments would walk the whole
  // value on the main thread. Rows live as long as the registry, which
  // outlives the application.
  auto task = [&command, call = std::move(call)]() { run(command, call); };
  if (command.mode == Mode::InOrder)
    spawn_in_order(std::move(task));
  else
    spawn_async(std::move(task));
}

}  // namespace fw
