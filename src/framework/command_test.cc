#include "framework/command.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "framework/args.h"
#include "framework/body_stream.h"
#include "framework/testing/fake_app.h"
#include "framework/try.h"

namespace fw {
namespace {

Answer echo(const Invoke&, const Args& args) {
  auto text = args.string("text", 16);
  if (!text) return std::unexpected(text.error());
  return OrderedJson(*text);
}

constexpr Command kApp[] = {
    {"native_echo", Mode::Sync, Grant::App, {{"text", Type::String}}, "string", echo},
};
constexpr Command kPlugin[] = {
    {"plugin:demo|echo", Mode::Sync, Grant::Capability, {{"text", Type::String}}, "string", echo},
    // A plugin command the application has but grants to no one.
    {"plugin:demo|secret", Mode::Sync, Grant::App, {}, "null", echo},
};

const Registry& registry() {
  static const Registry kRegistry{kApp, kPlugin};
  return kRegistry;
}

// Every hostile request the bridge can meet, against what it answers; the
// body is read only where a row says so.
TEST(Admission, RefusesEveryRequestThatIsNotTheAppPageCallingWhatItMay) {
  struct Case {
    const char* what;
    Request request;
    const char* body;
    std::string answer;  // the rejection, or "ok <name>"
    bool body_read;
  };
  const Request app{.path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};
  auto with = [&](auto change) {
    Request r = app;
    change(r);
    return r;
  };
  const std::string huge_name = "/" + std::string(20'000'000, 'n');
  const std::string longest_name = "/" + std::string(256, 'n');
  const Case cases[] = {
      // A name is quoted back whole only when it may be one.
      {"a name of twenty million bytes", with([&](Request& r) { r.path = huge_name; }), "{}",
       "Command " + std::string(64, 'n') + "… not found", true},
      {"a name of the longest length", with([&](Request& r) { r.path = longest_name; }), "{}",
       "Command " + longest_name.substr(1) + " not found", true},
      {"a long name from a foreign origin", with([&](Request& r) {
         r.path = huge_name;
         r.origin = "";
       }),
       "{}", "Command " + std::string(64, 'n') + "… not allowed by ACL", false},
      {"the app page", app, R"({"text":"hi"})", "ok native_echo", true},
      {"a granted plugin command", with([](Request& r) { r.path = "/plugin%3Ademo%7Cecho"; }), "{}",
       "ok plugin:demo|echo", true},
      {"an empty body is an empty object", app, "", "ok native_echo", true},
      {"a foreign origin", with([](Request& r) { r.origin = "https://evil.example"; }), "{}",
       "Command native_echo not allowed by ACL", false},
      {"the app origin with a port", with([](Request& r) { r.origin = "ornix://localhost:1"; }), "{}",
       "Command native_echo not allowed by ACL", false},
      {"no origin at all", with([](Request& r) { r.origin = ""; }), "{}", "Command native_echo not allowed by ACL",
       false},
      {"a frame in a web view that is not the app's", with([](Request& r) { r.from_app_window = false; }), "{}",
       "Command native_echo not allowed by ACL", false},
      {"a plugin command without a grant", with([](Request& r) { r.path = "/plugin:demo|secret"; }), "{}",
       "Command plugin:demo|secret not allowed by ACL", false},
      {"a plugin command nobody has", with([](Request& r) { r.path = "/plugin:log|log"; }), "{}",
       "Command plugin:log|log not allowed by ACL", false},
      {"GET", with([](Request& r) { r.method = "GET"; }), "{}", "commands must be sent with POST", false},
      {"a method in lower case", with([](Request& r) { r.method = "post"; }), "{}", "commands must be sent with POST",
       false},
      {"a body that is an array", app, "[1]", "the arguments of command native_echo must be a JSON object", true},
      {"a body that is a string", app, R"("text")", "the arguments of command native_echo must be a JSON object", true},
      {"a body that is not JSON", app, "{", "invalid JSON in the arguments of command native_echo:", true},
      {"a name in another case", with([](Request& r) { r.path = "/Native_Echo"; }), "{}",
       "Command Native_Echo not found", true},
      {"a name behind a second slash", with([](Request& r) { r.path = "//native_echo"; }), "{}",
       "Command /native_echo not found", true},
      {"a name with a trailing slash", with([](Request& r) { r.path = "/native_echo/"; }), "{}",
       "Command native_echo/ not found", true},
      {"a name cut by an encoded NUL", with([](Request& r) { r.path = "/native_echo%00x"; }), "{}",
       std::string("Command native_echo\0x not found", 31), true},
      {"a plugin name in another case", with([](Request& r) { r.path = "/plugin:Demo|echo"; }), "{}",
       "Command plugin:Demo|echo not allowed by ACL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool read = false;
    auto admitted = admit(c.request, registry(), [&]() -> std::expected<std::string, std::string> {
      read = true;
      return std::string(c.body);
    });
    const std::string got = admitted ? "ok " + admitted->name : admitted.error();
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
    EXPECT_LT(got.size(), 400u);
    EXPECT_EQ(read, c.body_read);
    if (admitted) {
      EXPECT_EQ(admitted->command->name, admitted->name);
    }
  }
}

TEST(Admission, ABodyThatCannotBeReadIsRefusedWithTheReason) {
  const Request app{.path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};
  auto admitted =
      admit(app, registry(), [] { return std::expected<std::string, std::string>(std::unexpected("gone")); });
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error(), "could not read the command body: gone");
}

// The test's thread as the main thread: work posted to the main loop waits
// for this thread's iterations instead of running on the worker that posts it.
class MainThread {
 public:
  MainThread() { g_main_context_acquire(nullptr); }
  ~MainThread() { g_main_context_release(nullptr); }
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;
  template <typename Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
};

// A body the engine holds whole, as a real GIO stream.
std::unique_ptr<BodyStream> memory_body(const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return gio_body_stream(stream);
}

// A body that comes as slowly as its writer sends it: a pipe, wide enough
// that the test's writes never wait.
class PipeBody {
 public:
  PipeBody() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, 1024 * 1024), 1024 * 1024);
  }
  ~PipeBody() { close_writer(); }
  PipeBody(const PipeBody&) = delete;
  PipeBody& operator=(const PipeBody&) = delete;
  std::unique_ptr<BodyStream> stream() { return gio_body_stream(g_unix_input_stream_new(fds_[0], TRUE)); }
  void write(std::string_view text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// How a body was read: the most one read took, the reads left for a later
// turn, and what to do once the body has ended.
struct ReadLog {
  std::size_t largest = 0;
  int later = 0;
  int pending = 0;
  std::function<void()> at_end;
};

class Watched final : public BodyStream {
 public:
  Watched(std::unique_ptr<BodyStream> inner, std::shared_ptr<ReadLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  std::optional<Read> read_now(std::span<char> into) override {
    auto read = inner_->read_now(into);
    if (read && *read) log_->largest = std::max(log_->largest, **read);
    return read;
  }
  void read_later(std::span<char> into, std::function<void(Read)> done) override {
    ++log_->later;
    ++log_->pending;
    inner_->read_later(into, [log = log_, done = std::move(done)](Read read) {
      --log->pending;
      if (read) log->largest = std::max(log->largest, *read);
      const bool ended = read && *read == 0;
      done(std::move(read));
      if (ended && log->at_end) log->at_end();
    });
  }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::shared_ptr<ReadLog> log_;
};

// A stream that fails, as a body the engine can no longer give.
class Failing final : public BodyStream {
 public:
  std::optional<Read> read_now(std::span<char>) override { return std::nullopt; }
  void read_later(std::span<char>, std::function<void(Read)> done) override {
    g_idle_add_once(
        [](gpointer data) {
          std::unique_ptr<std::function<void(Read)>> answer(static_cast<std::function<void(Read)>*>(data));
          (*answer)(std::unexpected("the engine dropped it"));
        },
        new std::function<void(Read)>(std::move(done)));
  }
};

const Request kFromApp{
    .path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};

std::string large_body() { return R"({"text":")" + std::string(OrderedAdmission::kInlineBodyBytes, 'x') + R"("})"; }

// Records each request's answer in the order the answers come.
struct Answers {
  std::vector<std::string> order;
  OrderedAdmission::Then record(std::string what) {
    return [this, what = std::move(what)](std::expected<Admitted, std::string> admitted) {
      order.push_back(what + (admitted ? " ok" : ": " + admitted.error()));
    };
  }
  // Each answer begins as expected (parser messages go on in their own words).
  void expect(const std::vector<std::string>& expected) const {
    ASSERT_EQ(order.size(), expected.size()) << ::testing::PrintToString(order);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(order[i].starts_with(expected[i])) << order[i];
  }
};

auto opens(std::unique_ptr<BodyStream>& stream) {
  return [&stream] { return std::move(stream); };
}

// A large body is taken from the engine a piece per turn and parsed off the
// main thread, and the requests after it wait their turn: answers come in
// the order the requests did, whatever their sizes. A small body with
// nothing before it is admitted at once.
TEST(OrderedAdmission, ReadsLargeBodiesAPieceAtATimeAndKeepsTheOrderOfTheRequests) {
  const Request foreign{
      .path = "/native_echo", .origin = "https://evil.example", .from_app_window = true, .method = "POST"};
  MainThread main_thread;
  OrderedAdmission admission;
  Answers answers;
  auto log = std::make_shared<ReadLog>();
  // Four pieces and more beyond the inline size.
  const std::string large =
      R"({"text":")" + std::string(OrderedAdmission::kInlineBodyBytes + 4 * OrderedAdmission::kReadPieceBytes, 'x') +
      R"("})";
  auto admit = [&](const Request& request, std::unique_ptr<BodyStream> body, std::string what) {
    admission.admit(
        request, registry(), [&body, &log] { return std::make_unique<Watched>(std::move(body), log); }, nullptr,
        answers.record(std::move(what)));
  };
  admit(kFromApp, memory_body(R"({"text":"first"})"), "small");
  EXPECT_EQ(answers.order, std::vector<std::string>{"small ok"});  // at once
  EXPECT_EQ(log->later, 0);
  admit(kFromApp, memory_body(large), "large");
  admit(kFromApp, memory_body(R"({"text":"after"})"), "after");
  bool opened = false;
  admission.admit(
      foreign, registry(),
      [&] {
        opened = true;
        return memory_body("{}");
      },
      nullptr, answers.record("foreign"));
  admit(kFromApp, memory_body("{"), "broken");
  EXPECT_EQ(answers.order.size(), 1u);  // none of them overtakes the large body
  main_thread.run_until([&] { return answers.order.size() == 5; });
  answers.expect({"small ok", "large ok", "after ok", "foreign: Command native_echo not allowed by ACL",
                  "broken: invalid JSON in the arguments of command native_echo: "});
  EXPECT_FALSE(opened);  // the foreign caller's body is never touched
  // No turn took more than a piece (the first, where the request arrived, at most the inline size).
  EXPECT_LE(log->largest, OrderedAdmission::kInlineBodyBytes + 1);
  EXPECT_GE(log->later, 5);
  // With nothing waiting any more, a small body is admitted at once again.
  admit(kFromApp, memory_body("{}"), "again");
  EXPECT_EQ(answers.order.back(), "again ok");
}

TEST(OrderedAdmission, RefusesLargeBodiesBeyondTheWaitingLimitAtOnce) {
  MainThread main_thread;
  OrderedAdmission admission;
  Answers answers;
  for (int i = 0; i <= OrderedAdmission::kMaxWaitingLarge; ++i)
    admission.admit(
        kFromApp, registry(), [] { return memory_body(large_body()); }, nullptr, answers.record(std::to_string(i)));
  ASSERT_EQ(answers.order.size(), 1u);
  EXPECT_EQ(answers.order[0], "4: too many large command bodies are waiting (4); try again when one has been answered");
  main_thread.run_until([&] { return answers.order.size() == 5; });
  answers.expect({answers.order[0], "0 ok", "1 ok", "2 ok", "3 ok"});
}

// Behind a body that waits, requests queue up to a count and a size of their
// bodies; beyond either they are refused at once, and what they held is given
// back as each is answered.
TEST(OrderedAdmission, RefusesSmallRequestsBeyondTheWaitingLimitsAtOnce) {
  struct Case {
    const char* what;
    std::size_t text_bytes;  // of each small body's text
    std::size_t fit;         // how many may wait behind the large body
  };
  constexpr std::size_t kBig = 200u * 1024u;
  const Case cases[] = {
      {"many tiny bodies", 1, OrderedAdmission::kMaxWaiting - 1},
      {"bodies near the inline size", kBig, OrderedAdmission::kMaxWaitingBytes / (kBig + 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MainThread main_thread;
    OrderedAdmission admission;
    Answers answers;
    const std::string small = R"({"text":")" + std::string(c.text_bytes, 'x') + R"("})";
    admission.admit(
        kFromApp, registry(), [] { return memory_body(large_body()); }, nullptr, answers.record("large"));
    for (std::size_t i = 0; i < c.fit + 2; ++i)
      admission.admit(
          kFromApp, registry(), [&] { return memory_body(small); }, nullptr, answers.record("small"));
    const std::string refused = "small: too many commands are waiting; try again when one has been answered";
    EXPECT_EQ(answers.order, std::vector<std::string>(2, refused));
    main_thread.run_until([&] { return answers.order.size() == c.fit + 3; });
    EXPECT_EQ(answers.order[2], "large ok");
    EXPECT_EQ(std::count(answers.order.begin(), answers.order.end(), "small ok"), std::ptrdiff_t(c.fit));
    // Given back: with nothing waiting, the next is admitted at once.
    admission.admit(
        kFromApp, registry(), [&] { return memory_body(small); }, nullptr, answers.record("again"));
    EXPECT_EQ(answers.order.back(), "again ok");
  }
}

// Bodies that come slowly, end early, fail or never end within the limit:
// each gets its answer in its place, a request after it gets its own after it,
// and the main loop goes on meanwhile.
TEST(OrderedAdmission, HostileBodiesAreAnsweredInTheirPlace) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<BodyStream>(PipeBody&)> body;
    std::string answer;
  };
  const std::string large = large_body();
  const Case cases[] = {
      {"a large body that comes in three parts",
       [&](PipeBody& pipe) {
         pipe.write(large.substr(0, 100));
         return pipe.stream();
       },
       "body ok"},
      {"a body cut off in the middle",
       [&](PipeBody& pipe) {
         pipe.write(large.substr(0, large.size() - 10));
         return pipe.stream();
       },
       "body: invalid JSON in the arguments of command native_echo: "},
      {"a body the engine cannot give", [](PipeBody&) { return std::make_unique<Failing>(); },
       "body: could not read the command body: the engine dropped it"},
      {"a body beyond the largest",
       [](PipeBody&) { return memory_body(std::string(OrderedAdmission::kMaxBodyBytes + 1, ' ')); },
       "body: could not read the command body: request body is too large"},
  };
  MainThread main_thread;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrderedAdmission admission;
    Answers answers;
    PipeBody pipe;
    auto body = c.body(pipe);
    admission.admit(kFromApp, registry(), opens(body), nullptr, answers.record("body"));
    admission.admit(
        kFromApp, registry(), [] { return memory_body(R"({"text":"after"})"); }, nullptr, answers.record("after"));
    EXPECT_TRUE(answers.order.empty());
    if (std::string_view(c.what).find("three parts") != std::string_view::npos) {
      // Other sources of the main loop run while it waits for the rest.
      bool ticked = false;
      g_idle_add_once([](gpointer t) { *static_cast<bool*>(t) = true; }, &ticked);
      main_thread.run_until([&] { return ticked; });
      pipe.write(large.substr(100, 200 * 1024));
      for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_TRUE(answers.order.empty());
      pipe.write(large.substr(100 + 200 * 1024));
    }
    pipe.close_writer();
    main_thread.run_until([&] { return answers.order.size() == 2; });
    answers.expect({c.answer, "after ok"});
  }
}

// A page reloaded (or navigated away, or closed) while its body still comes
// or is parsed: the request runs against no other page, nothing more of its
// body is read, and the new page's requests do not wait for it.
TEST(OrderedAdmission, DropsARequestWhosePageIsGoneWhileItWaits) {
  MainThread main_thread;
  const std::string large = R"({"text":")" + std::string(2 * OrderedAdmission::kInlineBodyBytes, 'x') + R"("})";
  {
    SCOPED_TRACE("gone while its body comes");
    OrderedAdmission admission;
    Answers answers;
    PipeBody pipe;
    auto log = std::make_shared<ReadLog>();
    bool gone = false;
    pipe.write(large.substr(0, 300 * 1024));
    admission.admit(
        kFromApp, registry(), [&] { return std::make_unique<Watched>(pipe.stream(), log); }, [&] { return gone; },
        answers.record("old"));
    main_thread.run_until([&] { return log->later >= 2 && log->pending > 0; });  // all there is has been read
    gone = true;
    admission.admit(
        kFromApp, registry(), [] { return memory_body(R"({"text":"new"})"); }, nullptr, answers.record("new"));
    pipe.write("x");  // the next piece: it is the last read of that body
    main_thread.run_until([&] { return answers.order.size() == 2; });
    answers.expect({"old: the page that called command native_echo is gone", "new ok"});
    const int reads = log->later;
    pipe.write(large.substr(300 * 1024 + 1));
    pipe.close_writer();
    main_thread.run_until([&] { return log->pending == 0; });
    EXPECT_EQ(log->later, reads);
  }
  {
    SCOPED_TRACE("gone while its body is parsed");
    OrderedAdmission admission;
    Answers answers;
    auto log = std::make_shared<ReadLog>();
    bool gone = false;
    log->at_end = [&] { gone = true; };  // right after the body has been handed to the parser
    admission.admit(
        kFromApp, registry(), [&] { return std::make_unique<Watched>(memory_body(large), log); }, [&] { return gone; },
        answers.record("old"));
    main_thread.run_until([&] { return answers.order.size() == 1; });
    answers.expect({"old: the page that called command native_echo is gone"});
  }
}

TEST(RegistryDeathTest, TwoRowsOfOneNameStopTheProcess) {
  EXPECT_DEATH(Registry({kApp, kApp}), "two commands are named native_echo");
}

class Recorder final : public Responder {
 public:
  void resolve(OrderedJson v) override { set("resolved " + v.dump()); }
  void reject(Json v) override { set("rejected " + v.dump()); }
  std::string wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !answer_.empty(); });
    return answer_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void set(std::string answer) {
    std::lock_guard lock(mutex_);
    ++count_;
    answer_ = std::move(answer);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string answer_;
  int count_ = 0;
};

// Whatever the mode, the body's answer reaches the page, and argument errors
// name the command by the name the page knows it by.
TEST(Dispatch, EveryModeAnswersThroughTheResponder) {
  constexpr Command kModes[] = {
      {"sync_echo", Mode::Sync, Grant::App, {{"text", Type::String}}, "string", echo},
      {"async_echo", Mode::Async, Grant::App, {{"text", Type::String}}, "string", echo},
      {"plugin:demo|in_order", Mode::InOrder, Grant::Capability, {{"text", Type::String}}, "string", echo},
  };
  auto app = testing::FakeApp::create();
  for (const auto& command : kModes) {
    SCOPED_TRACE(command.name);
    auto good = std::make_shared<Recorder>();
    dispatch(command,
             Invoke{.command = std::string(command.name), .args = {{"text", "hi"}}, .app = app, .responder = good});
    EXPECT_EQ(good->wait(), R"(resolved "hi")");
    auto bad = std::make_shared<Recorder>();
    dispatch(command,
             Invoke{.command = std::string(command.name), .args = {{"text", 1}}, .app = app, .responder = bad});
    EXPECT_EQ(bad->wait(), "rejected \"invalid args `text` for command `" + std::string(command.short_name()) +
                               "`: expected a string\"");
  }
}

// A body that hands its work elsewhere answers once, when the work is done,
// and an error before it started is answered at once.
Answer later_echo(const Invoke& call, const Args& args) {
  auto text = ORNIX_TRY(args.string("text", 16));
  std::thread([responder = call.responder, text] { responder->resolve(OrderedJson("later " + text)); }).detach();
  return answered_later();
}

TEST(Dispatch, ABodyAnsweredLaterAnswersOnceWhenItsWorkIsDone) {
  constexpr Command kLater{"later_echo", Mode::Sync, Grant::App, {{"text", Type::String}}, "string", later_echo};
  auto app = testing::FakeApp::create();
  auto good = std::make_shared<Recorder>();
  dispatch(kLater, Invoke{.command = "later_echo", .args = {{"text", "hi"}}, .app = app, .responder = good});
  EXPECT_EQ(good->wait(), R"(resolved "later hi")");
  EXPECT_EQ(good->count(), 1);
  auto bad = std::make_shared<Recorder>();
  dispatch(kLater, Invoke{.command = "later_echo", .args = {{"text", 1}}, .app = app, .responder = bad});
  EXPECT_EQ(bad->wait(), "rejected \"invalid args `text` for command `later_echo`: expected a string\"");
}

}  // namespace
}  // namespace fw
