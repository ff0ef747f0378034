#include "framework/command.h"

#include <algorithm>
#include <cstring>

#include "framework/args.h"
#include "framework/async.h"
#include "framework/command_request.h"
#include "framework/log.h"
#include "framework/try.h"
#include "framework/utf8.h"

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
  // Names are short; a longer one names nothing, and the answers and the log
  // quote only its start.
  constexpr std::size_t kLongestName = 256;
  std::string name = command_name(request.path.substr(0, 3 * kLongestName + 2));
  const bool too_long = request.path.size() > 3 * kLongestName + 2 || name.size() > kLongestName;
  if (too_long) name = shortened(name, 64);
  const Command* command = too_long ? nullptr : registry.find(name);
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

namespace {

// A body as it is read: small ones grow as they come; one that outgrows the
// inline size moves once (that size at most) into room for the largest body,
// whose pages the system provides only as they are written. So no turn
// copies more than a piece, whatever the body's size.
class BodyBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  // Room for up to `want` more bytes; empty once the body holds more than
  // the largest allowed.
  std::span<char> room(std::size_t want) {
    if (size_ + want > capacity_ && capacity_ <= OrderedAdmission::kMaxBodyBytes) {
      constexpr std::size_t kInline = OrderedAdmission::kInlineBodyBytes + 1;
      std::size_t grown = size_ + want <= kInline ? std::min(kInline, std::max({size_ + want, 2 * capacity_, kFirst}))
                                                  : OrderedAdmission::kMaxBodyBytes + 1;
      auto data = std::make_unique_for_overwrite<char[]>(grown);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = grown;
    }
    return {data_.get() + size_, std::min(want, capacity_ - size_)};
  }
  void add(std::size_t n) { size_ += n; }
  void clear() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  static constexpr std::size_t kFirst = 16u * 1024u;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::string too_large() { return "could not read the command body: request body is too large"; }

// How much to ask for next: small bodies grow by doubling up to the inline
// size, larger ones a piece at a time.
std::size_t next_want(std::size_t size) {
  constexpr std::size_t kInline = OrderedAdmission::kInlineBodyBytes;
  if (size > kInline) return OrderedAdmission::kReadPieceBytes;
  return std::min(kInline + 1 - size, std::max<std::size_t>(size, 16u * 1024u));
}

}  // namespace

struct OrderedAdmission::Entry {
  std::expected<Admitted, std::string> caller;
  std::string name;  // the command's, for the texts
  std::unique_ptr<BodyStream> stream;
  BodyBuffer body;
  std::optional<std::string> failed;  // why the body could not be read
  bool read = false;                  // the whole body is there (or failed)
  bool large = false;                 // counted in waiting_large_
  std::size_t held = 0;               // bytes counted in waiting_bytes_
  bool dropped = false;               // answered already; reads still under way are ignored
  bool reading = false;               // a piece is being read into the body
  PageGone gone;
  Then then;

  std::expected<Admitted, std::string> admitted() {
    if (!caller) return std::move(caller);
    if (failed) return std::unexpected(std::move(*failed));
    auto result = admit_arguments(std::move(*caller), body.view());
    body.clear();
    return result;
  }
  bool page_gone() const { return caller && gone && gone(); }
  // Said to no one who can see it; the log says why the command never ran.
  std::string gone_text() const {
    std::string text = "the page that called command " + name + " is gone";
    log::info("framework::ipc", "not run: " + text);
    return text;
  }
  void fail(std::string why) {
    failed = std::move(why);
    read = true;
    body.clear();
  }
};

OrderedAdmission::~OrderedAdmission() {
  for (auto& entry : queue_) entry->dropped = true;
}

void OrderedAdmission::admit(const Request& request, const Registry& registry, const OpenBody& open_body, PageGone gone,
                             Then then) {
  auto entry = std::make_shared<Entry>();
  entry->caller = admit_caller(request, registry);
  entry->gone = std::move(gone);
  entry->then = std::move(then);
  entry->read = true;
  if (entry->caller) {
    entry->name = entry->caller->name;
    entry->stream = open_body();
    entry->read = entry->stream == nullptr;
    // What the engine holds already, up to the inline size, where it arrives.
    while (!entry->read && entry->body.size() <= kInlineBodyBytes) {
      auto got = entry->stream->read_now(entry->body.room(next_want(entry->body.size())));
      if (!got) break;
      if (!*got) {
        entry->fail("could not read the command body: " + got->error());
      } else if (**got == 0) {
        entry->read = true;
      } else {
        entry->body.add(**got);
      }
    }
  }
  const bool large = entry->body.size() > kInlineBodyBytes;
  if (entry->read && !large && queue_.empty() && on_lane_ == 0) return entry->then(entry->admitted());
  if (large ? !may_wait_large(entry) : !may_wait(entry)) return;
  queue_.push_back(entry);
  if (!entry->read) read_more(entry);
  release();
}

bool OrderedAdmission::may_wait_large(const std::shared_ptr<Entry>& entry) {
  entry->large = false;
  if (waiting_large_ >= kMaxWaitingLarge) {
    entry->body.clear();
    entry->dropped = true;
    entry->then(std::unexpected("too many large command bodies are waiting (" + std::to_string(kMaxWaitingLarge) +
                                "); try again when one has been answered"));
    return false;
  }
  entry->large = true;
  ++waiting_large_;
  return true;
}

bool OrderedAdmission::may_wait(const std::shared_ptr<Entry>& entry) {
  if (queue_.size() + static_cast<std::size_t>(on_lane_) >= kMaxWaiting ||
      waiting_bytes_ + entry->body.size() > kMaxWaitingBytes) {
    entry->body.clear();
    entry->dropped = true;
    entry->then(std::unexpected(std::string("too many commands are waiting; try again when one has been answered")));
    return false;
  }
  entry->held = entry->body.size();
  waiting_bytes_ += entry->held;
  return true;
}

void OrderedAdmission::leave(const std::shared_ptr<Entry>& entry) {
  if (!queue_.empty() && queue_.front() == entry)
    queue_.pop_front();
  else
    std::erase(queue_, entry);
}

void OrderedAdmission::settle(const std::shared_ptr<Entry>& entry) {
  waiting_bytes_ -= entry->held;
  entry->held = 0;
}

void OrderedAdmission::read_more(const std::shared_ptr<Entry>& entry) {
  auto room = entry->body.room(next_want(entry->body.size()));
  if (room.empty()) return entry->fail(too_large());
  entry->reading = true;
  entry->stream->read_later(room, [this, entry](BodyStream::Read read) {
    entry->reading = false;
    if (entry->dropped) return entry->body.clear();
    piece_read(entry, std::move(read));
    release();
  });
}

void OrderedAdmission::piece_read(const std::shared_ptr<Entry>& entry, BodyStream::Read read) {
  if (!read) return entry->fail("could not read the command body: " + read.error());
  if (*read == 0) {
    entry->read = true;
    return;
  }
  entry->body.add(*read);
  if (!entry->large) {
    entry->held += *read;
    waiting_bytes_ += *read;
  }
  if (entry->body.size() > kMaxBodyBytes) return entry->fail(too_large());
  // A page gone while its body comes: nothing more is read of it.
  if (entry->page_gone()) return drop(entry, entry->gone_text());
  if (!entry->large && entry->body.size() > kInlineBodyBytes) {
    waiting_bytes_ -= entry->held;
    entry->held = 0;
    if (!may_wait_large(entry)) {
      leave(entry);
      return;
    }
  }
  read_more(entry);
}

void OrderedAdmission::drop(const std::shared_ptr<Entry>& entry, std::string why) {
  leave(entry);
  settle(entry);
  entry->dropped = true;
  // A piece may still be on its way into the body (on GIO's worker): its end frees it.
  if (!entry->reading) entry->body.clear();
  if (entry->large) --waiting_large_;
  entry->large = false;
  entry->then(std::unexpected(std::move(why)));
}

void OrderedAdmission::release() {
  while (!queue_.empty()) {
    auto entry = queue_.front();
    if (entry->page_gone()) {
      drop(entry, entry->gone_text());
      continue;
    }
    if (!entry->read) return;
    leave(entry);
    entry->dropped = true;  // no read of it is under way any more
    if (!entry->large && on_lane_ == 0) {
      settle(entry);
      entry->then(entry->admitted());
      continue;
    }
    // Through the lane even when there is nothing to parse, so that it keeps its place.
    ++on_lane_;
    argument_lane().submit([this, entry] {
      auto admitted = entry->admitted();  // frees the body here, not on the main thread
      post_main([this, entry, admitted = std::move(admitted)]() mutable {
        --on_lane_;
        settle(entry);  // counted until here: its body waited on the lane
        if (entry->large) --waiting_large_;
        if (admitted && entry->page_gone()) admitted = std::unexpected(entry->gone_text());
        entry->then(std::move(admitted));
      });
    });
  }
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

void run(const Command& command, Invoke& call) {
  // Over the call's own arguments, so that a body may take a large text instead of copying it.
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
  auto task = [&command, call = std::move(call)]() mutable { run(command, call); };
  if (command.mode == Mode::InOrder)
    spawn_in_order(std::move(task));
  else
    spawn_async(std::move(task));
}

}  // namespace fw
