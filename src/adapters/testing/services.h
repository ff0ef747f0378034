// Real services for the adapter tests, each private to the test process: a
// session bus, the test notification server and a sound server with a null
// sink. Each child is ended by its id when the owner goes away.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace adapters_testing {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv`; the child's standard input and output are pipes to us.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar** envp = g_get_environ();
    for (const auto& e : env) {
      auto eq = e.find('=');
      envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    GError* error = nullptr;
    // A test that crashes takes its servers with it.
    auto die_with_parent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); };
    gboolean ok = g_spawn_async_with_pipes(nullptr, args.data(), envp,
                                           static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                           die_with_parent, nullptr, &pid_, &in_, &out_, nullptr, &error);
    g_strfreev(envp);
    if (!ok) {
      g_clear_error(&error);
      pid_ = 0;
      return false;
    }
    return true;
  }

  // One line of the child's output, without the line feed; empty at its end.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(in_);
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped child only ends once it runs again
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }

  bool running() const { return pid_ > 0; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
};

// A session bus of our own; DBUS_SESSION_BUS_ADDRESS points at it.
class SessionBus {
 public:
  bool start() {
    if (!daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"})) return false;
    address_ = daemon_.read_line();
    if (address_.empty()) return false;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    return true;
  }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

inline std::string source_dir() { return ORNIX_ADAPTERS_TEST_DIR; }

class NotificationServer {
 public:
  bool start() {
    if (!process_.start({"/usr/bin/python3", source_dir() + "/testing/notification_server.py"})) return false;
    return process_.read_line() == "ready";
  }
  void stop() { process_.stop(); }
  void pause() { process_.signal(SIGSTOP); }
  void resume() { process_.signal(SIGCONT); }

 private:
  Child process_;
};

// A sound server reached through PULSE_SERVER; nothing of the user's is
// touched. By default it has one null sink, "ornix_test"; `modules` replaces
// that list. It can be ended, paused and started again on the same socket.
class SoundServer {
 public:
  explicit SoundServer(
      std::vector<std::string> modules = {"module-null-sink sink_name=ornix_test rate=48000 channels=2"})
      : modules_(std::move(modules)) {}
  ~SoundServer() {
    daemon_.stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool start() {
    if (dir_.empty()) {
      char pattern[] = "/tmp/ornix-pulse-XXXXXX";
      if (mkdtemp(pattern) == nullptr) return false;
      dir_ = pattern;
      socket_ = (dir_ / "native").string();
    }
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);  // left behind by a killed server
    std::vector<std::string> argv{"pulseaudio",        "-n",
                                  "--daemonize=no",    "--exit-idle-time=-1",
                                  "--disallow-exit",   "--system=false",
                                  "--disable-shm=yes", "--log-target=stderr",
                                  "--log-level=error"};
    for (const auto& module : modules_) argv.insert(argv.end(), {"-L", module});
    // The socket last: once it is there, every module is loaded.
    argv.insert(argv.end(), {"-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_});
    std::string home = "HOME=" + dir_.string();
    std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string();
    if (!daemon_.start(argv, {home, runtime})) return false;
    for (int i = 0; i < 400; ++i) {
      if (std::filesystem::exists(socket_)) {
        g_setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), TRUE);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Ends the server as a crash would.
  void kill() {
    daemon_.signal(SIGKILL);
    daemon_.stop();
  }
  void pause() { daemon_.signal(SIGSTOP); }
  void resume() { daemon_.signal(SIGCONT); }

  const std::string& socket() const { return socket_; }
  std::string server() const { return "unix:" + socket_; }

 private:
  std::vector<std::string> modules_;
  Child daemon_;
  std::filesystem::path dir_;
  std::string socket_;
};

}  // namespace adapters_testing
