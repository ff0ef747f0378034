// Every command a page can call is one row of this type: its name, how it
// runs, who may call it, the arguments it reads and its body. The rows are
// the whole story: the bridge admits and dispatches by them, and the build
// writes the page's TypeScript declarations from them, so a command renamed
// here fails the web client's type check instead of a user.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/app.h"
#include "framework/json.h"

namespace fw {

class Args;

// The origin of the pages the application serves; only they may call
// commands. The engine sets a request's Origin header, and page script cannot
// forge it.
inline constexpr std::string_view kAppOrigin = "ornix://localhost";

// Ordered, so that records with a fixed member order keep it on the way to the page.
using Answer = std::expected<OrderedJson, std::string>;

// Sync: answered inside the bridge on the main thread. Async: on a worker,
// for bodies that wait. InOrder: on a worker too, one at a time in the order
// the page called them, for bodies that wait and must not overtake each other
// (a start and the stop after it).
enum class Mode : std::uint8_t { Sync, Async, InOrder };

// Who may call a command; every caller is a page on the app origin in one of
// the application's windows.
enum class Grant : std::uint8_t {
  App,         // the application's own commands, which need no access-control entry
  Capability,  // a framework or plugin command ("plugin:area|name"), granted by the application's capability
};

// The JSON type of an argument, as its reader checks it.
enum class Type : std::uint8_t { String, Boolean, Integer, Number, Any };
// Optional: missing or null is no value.
enum class Presence : std::uint8_t { Required, Optional };

struct Param {
  std::string_view key;
  Type type = Type::Any;
  Presence presence = Presence::Required;
  // The page's TypeScript type where `type` does not say enough ("string[]").
  std::string_view ts = {};
};

// The arguments of one command, in the order its body reads them.
class Params {
 public:
  static constexpr std::size_t kMax = 8;
  constexpr Params() = default;
  constexpr Params(std::initializer_list<Param> params) {
    for (const Param& p : params) {
      if (size_ == kMax) throw "a command reads at most Params::kMax arguments";  // stops the compilation
      items_[size_++] = p;
    }
  }
  constexpr std::span<const Param> list() const { return {items_.data(), size_}; }

 private:
  std::array<Param, kMax> items_{};
  std::size_t size_ = 0;
};

using Handler = Answer (*)(const Invoke& call, const Args& args);

// What a body returns when its answer comes later: it started work elsewhere
// (a worker, an asynchronous bus call) that answers through the call's
// responder when done, so the main loop never waits for it. An error
// returned instead is the answer, as for any body.
Answer answered_later();
// The end of such a body's work that answers null or an error.
void answer_done(Responder& responder, const std::expected<void, std::string>& result);

struct Command {
  std::string_view name;
  Mode mode = Mode::Sync;
  Grant grant = Grant::App;
  Params params;
  // The page's TypeScript type of a success; "unknown" where the page must
  // check the record's shape itself.
  std::string_view answer = "unknown";
  Handler run = nullptr;

  // The name that argument errors show: a plugin command's name after its area.
  std::string_view short_name() const;
};

// The commands of one application. Names are matched exactly: a name that
// differs in case, by a slash or by a NUL is another name.
class Registry {
 public:
  // Two rows of one name stop the process: which one ran would depend on the
  // order of the tables.
  Registry(std::initializer_list<std::span<const Command>> tables);
  const Command* find(std::string_view name) const;
  const std::vector<const Command*>& rows() const { return rows_; }

 private:
  std::vector<const Command*> rows_;
  std::unordered_map<std::string_view, const Command*> by_name_;
};

// ---- admission ----------------------------------------------------------------

// What the bridge knows of one request before it reads the body.
struct Request {
  std::string_view path;         // as received: "/" and the percent-encoded name
  std::string_view origin;       // the Origin header the engine set; empty when none
  bool from_app_window = false;  // the web view is one of the application's windows
  std::string_view method;
};

struct Admitted {
  const Command* command = nullptr;
  std::string name;
  Json args;
};

using BodyReader = std::function<std::expected<std::string, std::string>()>;

// Decides whether a request may run a command, and with which arguments. The
// body is read only for a caller that may call what it names. Rejects with
// "Command {name} not allowed by ACL" (a page off the app origin, a web view
// that is not the application's, a plugin command without a grant), "commands
// must be sent with POST", "could not read the command body: …", the texts of
// command_arguments, and "Command {name} not found".
std::expected<Admitted, std::string> admit(const Request& request, const Registry& registry,
                                           const BodyReader& read_body);

// A request's body as the engine hands it over, read a bounded piece at a
// time so that no turn of the main loop copies more than one piece.
class BodyStream {
 public:
  using Read = std::expected<std::size_t, std::string>;  // bytes read, 0 at the end
  virtual ~BodyStream() = default;
  // What is there already, up to into.size() bytes; nothing when reading
  // would wait (or take work elsewhere): then read_later.
  virtual std::optional<Read> read_now(std::span<char> into) = 0;
  // Up to into.size() bytes; `done` runs on the main thread in a later
  // turn, and `into` stays untouched by anyone else until then.
  virtual void read_later(std::span<char> into, std::function<void(Read)> done) = 0;
};

// Admission as admit does it, for a main loop that must not wait on the
// size of a body: taking a 22 MB body from the engine in one go, or parsing
// its JSON, holds the window for seconds. What a body holds is taken
// from the engine where it is already there, up to kInlineBodyBytes; a body
// that is not complete by then is read one piece per turn of the main loop,
// and a large one is parsed on a worker. A small body with nothing waiting
// before it is admitted at once, and `then` runs before admit returns.
// Otherwise `then` runs later on the main thread. Either way `then` runs in
// the order the requests came, so a page's calls are answered and take
// effect in the order it made them; a request whose page is gone by the
// time its turn comes is dropped (the page that could see its answer is
// gone too). Called on the main thread only; outlives its requests.
class OrderedAdmission {
 public:
  // Bodies up to this size are parsed where they arrive (a few ms at most).
  static constexpr std::size_t kInlineBodyBytes = 256u * 1024u;
  // The most one turn of the main loop takes from a body that waits.
  static constexpr std::size_t kReadPieceBytes = 256u * 1024u;
  // The largest body: a 16 MiB image in base64 with room to spare.
  static constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;
  // Larger bodies waiting at once; beyond them a request is refused, which
  // bounds the bodies held (each up to kMaxBodyBytes).
  static constexpr int kMaxWaitingLarge = 4;
  // Smaller requests waiting behind others, and the bytes of their bodies;
  // beyond either a request is refused. A page that keeps sending while a
  // large body is read would otherwise have the shell hold every one of them.
  static constexpr std::size_t kMaxWaiting = 1024;
  static constexpr std::size_t kMaxWaitingBytes = 32u * 1024u * 1024u;

  using Then = std::function<void(std::expected<Admitted, std::string>)>;
  // The body's stream, opened only for a caller that may call what it names;
  // null is an empty body.
  using OpenBody = std::function<std::unique_ptr<BodyStream>()>;
  // Whether the page that made the request is gone (reloaded, navigated
  // away, closed).
  using PageGone = std::function<bool()>;

  OrderedAdmission() = default;
  ~OrderedAdmission();
  OrderedAdmission(const OrderedAdmission&) = delete;
  OrderedAdmission& operator=(const OrderedAdmission&) = delete;

  void admit(const Request& request, const Registry& registry, const OpenBody& open_body, PageGone gone, Then then);

 private:
  struct Entry;
  void read_more(const std::shared_ptr<Entry>& entry);
  void piece_read(const std::shared_ptr<Entry>& entry, BodyStream::Read read);
  // Whether a body that just turned large may wait; refuses it when not.
  bool may_wait_large(const std::shared_ptr<Entry>& entry);
  // Whether a request that cannot be admitted at once may wait; refuses it when not.
  bool may_wait(const std::shared_ptr<Entry>& entry);
  // Takes a request off the queue; settle takes its body out of the bytes
  // that wait, once it is parsed or dropped.
  void leave(const std::shared_ptr<Entry>& entry);
  void settle(const std::shared_ptr<Entry>& entry);
  void drop(const std::shared_ptr<Entry>& entry, std::string why);
  // Hands on, in order, every request at the front whose body is read.
  void release();

  std::deque<std::shared_ptr<Entry>> queue_;
  int on_lane_ = 0;
  int waiting_large_ = 0;
  std::size_t waiting_bytes_ = 0;  // of the smaller bodies in queue_
};

// Runs an admitted command as its mode says and answers through the call's
// responder: a success resolves the page's promise, an error text rejects it.
void dispatch(const Command& command, Invoke call);

}  // namespace fw
