#include "web_bundle/differential.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <brotli/decode.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/unique_fd.h"
#include "web_bundle/beneath.h"
#include "web_bundle/records.h"
#include "web_bundle/verify.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;

std::string error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

using Fd = fw::UniqueFd;

// SHA-256 over pieces.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { restart(); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  // Starts over, keeping the context (thousands of files are hashed in a row).
  void restart() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
      s += kHex[out[i] >> 4];
      s += kHex[out[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1)
    names.emplace_back(path.substr(start, slash - start));
  names.emplace_back(path.substr(start));
  return names;
}

// Creates files below a fresh folder: folders are created and entered one
// name at a time without following links, files are created new.
class Tree {
 public:
  // Each thread that writes into the new build has a tree of its own.
  static std::expected<Tree, std::string> open(const fs::path& work) {
    Fd root(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return std::unexpected(work.string() + ": " + error_text(errno));
    return Tree(std::move(root));
  }

  std::expected<void, std::string> write(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto at = parent_of(path);
    if (!at) return std::unexpected(at.error());
    Fd out(::openat(*at, leaf(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(error_text(errno));
    while (!bytes.empty()) {
      const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(error_text(errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    if (auto closed = out.close(); !closed) return std::unexpected(error_text(closed.error()));
    return {};
  }

  // A copy of `size` bytes of the file open as `from`, a piece at a time,
  // kept only when they hash to `sha256`: false (nothing left behind) when
  // the file no longer reads so; an error when the copy cannot be written.
  std::expected<bool, std::string> copy(const std::string& path, int from, std::uint64_t size,
                                        const std::string& sha256, std::span<std::uint8_t> buf, Digest& digest) {
    auto at = parent_of(path);
    if (!at) return std::unexpected(at.error());
    Fd out(::openat(*at, leaf(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(error_text(errno));
    auto drop = [&] {
      out.reset();
      ::unlinkat(*at, leaf(path), 0);
    };
    digest.restart();
    for (std::uint64_t done = 0; done < size;) {
      const ssize_t n =
          ::pread(from, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size())),
                  static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        drop();
        return false;
      }
      digest.add(buf.data(), static_cast<std::size_t>(n));
      for (std::span<const std::uint8_t> piece(buf.data(), static_cast<std::size_t>(n)); !piece.empty();) {
        const ssize_t w = ::write(out.get(), piece.data(), piece.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          const int err = errno;
          drop();
          return std::unexpected(error_text(err));
        }
        piece = piece.subspan(static_cast<std::size_t>(w));
      }
      done += static_cast<std::uint64_t>(n);
    }
    if (digest.hex() != sha256) {
      drop();
      return false;
    }
    if (auto closed = out.close(); !closed) {
      ::unlinkat(*at, leaf(path), 0);
      return std::unexpected(error_text(closed.error()));
    }
    return true;
  }

  // A second name for the file open as `fd` (the very file that was checked).
  std::expected<void, std::string> link(const std::string& path, int fd) {
    auto at = parent_of(path);
    if (!at) return std::unexpected(at.error());
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), *at, leaf(path), AT_SYMLINK_FOLLOW) != 0)
      return std::unexpected(error_text(errno));
    return {};
  }

 private:
  static const char* leaf(const std::string& path) {
    const auto slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }

  std::expected<int, std::string> parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return root_.get();
    const std::string folder = path.substr(0, slash);
    if (cached_ && cached_key_ == folder) return cached_.get();
    int at = root_.get();
    Fd current;
    for (const auto& name : split(folder)) {
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
      Fd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::unexpected(error_text(errno));
      current = std::move(next);
      at = current.get();
    }
    cached_ = std::move(current);
    cached_key_ = folder;
    return cached_.get();
  }

  explicit Tree(Fd root) : root_(std::move(root)) {}

  Fd root_;
  Fd cached_;
  std::string cached_key_;
};

Prechecked::Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// Checks base files against the list, one after another on one thread,
// reusing its buffer and hash context.
class Checker {
 public:
  // The base's file at `path` when it is the file checked earlier: the
  // same regular file, unchanged in size and times since.
  static std::optional<Fd> known(int dir, const std::string& path, const Prechecked::Identity& checked) {
    auto fd = open_beneath(dir, path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || !(identity_of(st) == checked)) return std::nullopt;
    return std::move(*fd);
  }

  // The base's file at `path` when it still is what the list says: a
  // regular file of `size` bytes with digest `sha256`. Answers the open
  // file, to be linked as it was checked; none when it is not (or cannot be
  // reached or read).
  std::optional<Fd> check(int dir, const std::string& path, std::uint64_t size, const std::string& sha256,
                          Prechecked::Identity* identity = nullptr) {
    auto opened = open_beneath(dir, path);
    if (!opened) return std::nullopt;
    Fd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
      return std::nullopt;
    // Exactly `size` bytes are read and hashed; a file that shrank meanwhile
    // ends early and fails. (Reading on to the end would prove nothing more:
    // what is linked is the inode, which anyone who can write it could change
    // after any read.)
    digest_.restart();
    std::uint64_t left = size;
    while (left > 0) {
      const ssize_t n =
          ::read(fd.get(), buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      left -= static_cast<std::uint64_t>(n);
      digest_.add(buf_.data(), static_cast<std::size_t>(n));
    }
    if (digest_.hex() != sha256) return std::nullopt;
    if (identity != nullptr) *identity = identity_of(st);
    return fd;
  }

  // The buffer and hash context, lent for copying a file that was checked.
  std::span<std::uint8_t> buffer() { return buf_; }
  Digest& digest() { return digest_; }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(std::size_t{1} << 18);
  Digest digest_;
};

std::string in_quotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

}  // namespace

Plan plan_update(const FileList& wanted, std::span<const Base> bases) {
  // Content → the first base and path that hold it.
  std::unordered_map<std::string, std::pair<std::size_t, const ListedFile*>> held;
  for (std::size_t b = 0; b < bases.size(); ++b)
    for (const auto& file : bases[b].list.files)
      held.try_emplace(file.sha256 + ":" + std::to_string(file.size), b, &file);
  Plan plan;
  std::unordered_map<std::string, bool> fetching;
  for (std::size_t i = 0; i < wanted.files.size(); ++i) {
    const ListedFile& file = wanted.files[i];
    auto it = held.find(file.sha256 + ":" + std::to_string(file.size));
    if (it != held.end()) {
      plan.take.push_back({i, it->second.first, it->second.second->path});
      continue;
    }
    if (fetching.try_emplace(file.sha256, true).second) {
      plan.fetch.push_back(i);
      plan.fetch_bytes += file.stored_size;
    }
  }
  return plan;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_object(const ListedFile& file,
                                                                    std::span<const std::uint8_t> stored) {
  const std::string name = object_name(file);
  if (stored.size() != file.stored_size)
    return std::unexpected("object " + name + " has " + std::to_string(stored.size()) + " bytes, not " +
                           std::to_string(file.stored_size));
  std::vector<std::uint8_t> content;
  if (file.encoding == Encoding::Identity) {
    content.assign(stored.begin(), stored.end());
  } else {
    content.resize(static_cast<std::size_t>(file.size));
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return std::unexpected("cannot start the Brotli decoder");
    std::size_t avail_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_out = content.size();
    std::uint8_t* next_out = content.data();
    // The output has room for the listed size and no more: a stream that
    // would decode to more stops there.
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0 || avail_in != 0)
      return std::unexpected("object " + name + " does not decode to the " + std::to_string(file.size) + " bytes of " +
                             in_quotes(file.path));
  }
  if (sha256_hex(content) != file.sha256) return std::unexpected("object " + name + " does not match its name");
  return content;
}

void Prechecked::add(std::size_t base, std::string path, Identity identity) {
  if (by_base_.size() <= base) by_base_.resize(base + 1);
  by_base_[base].insert_or_assign(std::move(path), identity);
}

const Prechecked::Identity* Prechecked::find(std::size_t base, const std::string& path) const {
  if (base >= by_base_.size()) return nullptr;
  auto it = by_base_[base].find(path);
  return it == by_base_[base].end() ? nullptr : &it->second;
}

std::size_t Prechecked::size() const {
  std::size_t n = 0;
  for (const auto& files : by_base_) n += files.size();
  return n;
}

Prechecked precheck_bases(std::span<const Base> bases, const std::atomic<bool>& enough) {
  Prechecked out;
  Checker checker;
  for (std::size_t b = 0; b < bases.size(); ++b) {
    if (bases[b].dir.empty()) continue;
    Fd dir(::open(bases[b].dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    for (const ListedFile& file : bases[b].list.files) {
      if (enough.load(std::memory_order_relaxed)) return out;
      Prechecked::Identity identity;
      if (checker.check(dir.get(), file.path, file.size, file.sha256, &identity)) out.add(b, file.path, identity);
    }
  }
  return out;
}

namespace {

// The first failure of any thread of one assembly; the others stop at
// their next file or object.
class Stop {
 public:
  void fail(OriginFailure failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
    stopped_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  std::optional<OriginFailure> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<OriginFailure> failure_;
  std::atomic<bool> stopped_{false};
};

// Runs `work` on a thread of its own, or, where none can be started, when
// its end is awaited. Anything it throws ends the assembly, not the program.
std::future<void> beside(Stop& stop, std::function<void()> work) {
  auto guarded = [&stop, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      stop.fail(OriginFailure{std::string("stopped: ") + e.what()});
    }
  };
  try {
    return std::async(std::launch::async, guarded);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, guarded);
  }
}

// One object's content and every file of the new build that holds it.
using Wanted = std::map<std::string, std::vector<std::size_t>>;  // digest → files

struct Fetched {
  std::size_t objects = 0;
  std::uint64_t bytes = 0;
};

// Fetches one object per digest of `wanted` and writes it into each of its
// files, each checked against its name before a byte is written.
void fetch_objects(const FileList& list, const Wanted& wanted, Fetcher& fetcher,
                   const std::function<std::string(const std::string&)>& object_url, Tree& tree, Stop& stop,
                   Fetched& fetched) {
  std::vector<Request> requests;
  std::vector<const std::vector<std::size_t>*> targets;
  for (const auto& [digest, files] : wanted) {
    const ListedFile& file = list.files[files.front()];
    // One byte past the stored size tells a longer body apart; room for it
    // all up front keeps a large body from growing to twice its size.
    const auto limit = static_cast<std::size_t>(file.stored_size) + 1;
    requests.push_back({object_url(object_name(file)), limit, limit});
    targets.push_back(&files);
  }
  if (requests.empty()) return;
  std::size_t arrived = 0;
  fetcher.get_all(requests, [&](std::size_t index, std::expected<HttpResponse, HttpFailure> result) {
    if (stop.stopped()) return false;
    const std::vector<std::size_t>& files = *targets[index];
    const ListedFile& file = list.files[files.front()];
    if (!result) {
      stop.fail(OriginFailure{"object " + object_name(file) + ": " + result.error().text, result.error().retry_after});
      return false;
    }
    auto content = decode_object(file, result->body);
    if (!content) {
      stop.fail(OriginFailure{content.error()});
      return false;
    }
    for (std::size_t i : files) {
      if (auto written = tree.write(list.files[i].path, *content); !written) {
        stop.fail(OriginFailure{in_quotes(list.files[i].path) + ": " + written.error()});
        return false;
      }
    }
    ++arrived;
    ++fetched.objects;
    fetched.bytes += file.stored_size;
    return true;
  });
  // A fetcher that gave up without a word about some requests leaves files
  // out: the build is whole only when every object arrived.
  if (!stop.stopped() && arrived != requests.size())
    stop.fail(OriginFailure{std::to_string(requests.size() - arrived) + " of " + std::to_string(requests.size()) +
                            " objects got no answer"});
}

// What one thread took: how many files, and which no longer matched.
struct Taken {
  std::size_t files = 0;
  std::vector<std::size_t> mismatched;  // indexes into the list
};

// Takes files of the plan, a run of them at a time from `next`, until
// none is left or the assembly stops.
void take_files(const FileList& list, std::span<const Base> bases, std::span<const Fd> base_dirs,
                std::span<const Plan::Take> takes, std::atomic<std::size_t>& next, Tree& tree, Stop& stop, Taken& taken,
                const Prechecked* prechecked) {
  // Runs of files in list order keep each thread in one folder at a time.
  constexpr std::size_t kRun = 32;
  Checker checker;
  for (;;) {
    const std::size_t first = next.fetch_add(kRun, std::memory_order_relaxed);
    if (first >= takes.size()) return;
    for (std::size_t t = first; t < std::min(first + kRun, takes.size()); ++t) {
      if (stop.stopped()) return;
      const Plan::Take& take = takes[t];
      const ListedFile& file = list.files[take.file];
      const Base& base = bases[take.base];
      bool done = false;
      if (!base.dir.empty()) {
        const int dir = base_dirs[take.base].get();
        const Prechecked::Identity* seen = prechecked != nullptr ? prechecked->find(take.base, take.path) : nullptr;
        // Checked against the base's list, whose entry for this path has the
        // wanted content (that is why it is taken).
        std::optional<Fd> fd =
            seen != nullptr && seen->size == file.size ? Checker::known(dir, take.path, *seen) : std::nullopt;
        if (!fd) fd = checker.check(dir, take.path, file.size, file.sha256);
        if (fd) {
          // A second name costs nothing; where the file system refuses one
          // (another file system), a copy, checked again as it is made.
          if (auto linked = tree.link(file.path, fd->get()); linked) {
            done = true;
          } else {
            auto copied = tree.copy(file.path, fd->get(), file.size, file.sha256, checker.buffer(), checker.digest());
            if (!copied) return stop.fail(OriginFailure{in_quotes(file.path) + ": " + copied.error()});
            done = *copied;
          }
        }
      } else if (auto bytes = base.read(take.path);
                 bytes && bytes->size() == file.size && sha256_hex(*bytes) == file.sha256) {
        if (auto written = tree.write(file.path, *bytes); !written)
          return stop.fail(OriginFailure{in_quotes(file.path) + ": " + written.error()});
        done = true;
      }
      if (done)
        ++taken.files;
      else
        // Changed on the disk since it was staged: not trusted, fetched instead.
        taken.mismatched.push_back(take.file);
    }
  }
}

// Threads that take files: one per core up to four, when there are enough
// files to be worth a thread.
std::size_t taking_threads(std::size_t takes) {
  if (takes < 256) return 1;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

std::expected<AssemblyReport, OriginFailure> assemble_build(
    const FileList& wanted, std::span<const Base> bases, Fetcher& fetcher,
    const std::function<std::string(const std::string&)>& object_url, const fs::path& work, std::uint64_t archive_size,
    const Prechecked* prechecked) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto tree = Tree::open(work);
  if (!tree) return std::unexpected(OriginFailure{tree.error()});
  AssemblyReport report;
  const Plan plan = plan_update(wanted, bases);

  // The digests to fetch, and every file that needs each (one not taken).
  Wanted missing;
  for (std::size_t i : plan.fetch) missing[wanted.files[i].sha256];
  std::vector<bool> taken(wanted.files.size(), false);
  for (const auto& take : plan.take) taken[take.file] = true;
  for (std::size_t i = 0; i < wanted.files.size(); ++i) {
    auto it = missing.find(wanted.files[i].sha256);
    if (it != missing.end() && !taken[i]) it->second.push_back(i);
  }

  // Each base folder, opened once (a build folder is never a link); its files
  // are reached only from there.
  std::vector<Fd> base_dirs;
  for (const Base& base : bases)
    base_dirs.emplace_back(
        base.dir.empty() ? -1 : ::open(base.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

  // The objects travel while the files at hand are checked and taken: the
  // one waits on the network, the other on the disk and the processor.
  Stop stop;
  Fetched fetched;
  double fetching_seconds = 0;
  std::vector<Tree> trees;
  const std::size_t takers = taking_threads(plan.take.size());
  for (std::size_t i = 0; i < takers + (missing.empty() ? 0 : 1); ++i) {
    auto another = i == 0 ? std::move(tree) : Tree::open(work);
    if (!another) return std::unexpected(OriginFailure{another.error()});
    trees.push_back(std::move(*another));
  }
  std::vector<Taken> taken_by(takers);
  std::atomic<std::size_t> next{0};
  {
    std::future<void> fetching;
    if (!missing.empty())
      fetching = beside(stop, [&] {
        fetch_objects(wanted, missing, fetcher, object_url, trees.back(), stop, fetched);
        fetching_seconds = std::chrono::duration<double>(Clock::now() - started).count();
      });
    std::vector<std::future<void>> taking;
    for (std::size_t i = 1; i < takers; ++i)
      taking.push_back(beside(stop, [&, i] {
        take_files(wanted, bases, base_dirs, plan.take, next, trees[i], stop, taken_by[i], prechecked);
      }));
    try {
      take_files(wanted, bases, base_dirs, plan.take, next, trees[0], stop, taken_by[0], prechecked);
    } catch (const std::exception& e) {
      stop.fail(OriginFailure{std::string("stopped: ") + e.what()});
    }
    for (auto& t : taking) t.wait();
    report.taking_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (fetching.valid()) fetching.wait();
  }
  if (auto failure = stop.failure()) return std::unexpected(std::move(*failure));
  std::vector<std::size_t> mismatched;
  for (const Taken& t : taken_by) {
    report.taken += t.files;
    mismatched.insert(mismatched.end(), t.mismatched.begin(), t.mismatched.end());
  }
  report.base_mismatches = mismatched.size();

  if (!mismatched.empty()) {
    // What was at hand and is not any more (a base that vanished) may cost
    // more as objects than the archive does.
    Wanted instead;
    for (std::size_t i : mismatched) instead[wanted.files[i].sha256].push_back(i);
    std::uint64_t cost = 0;
    for (const Wanted* w : {&missing, &instead})
      for (const auto& [digest, files] : *w) cost += wanted.files[files.front()].stored_size + Plan::kRequestOverhead;
    if (cost >= archive_size)
      return std::unexpected(OriginFailure{std::to_string(mismatched.size()) +
                                           " files at hand no longer match, and fetching them costs no less than "
                                           "the archive"});
    const auto again = Clock::now();
    fetch_objects(wanted, instead, fetcher, object_url, trees[0], stop, fetched);
    fetching_seconds += std::chrono::duration<double>(Clock::now() - again).count();
    if (auto failure = stop.failure()) return std::unexpected(std::move(*failure));
  }
  report.fetched = fetched.objects;
  report.fetched_bytes = fetched.bytes;
  report.fetching_seconds = fetching_seconds;
  return report;
}

std::expected<FileList, std::string> list_build_dir(const fs::path& dir, std::uint64_t build) {
  FileList list{build, {}};
  std::vector<std::uint8_t> buf(std::size_t{1} << 18);
  Digest digest;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    std::string path = it->path().lexically_relative(dir).generic_string();
    if (path == kBuildIndexFile) continue;
    // A piece at a time: a build may hold files far larger than is worth
    // holding in memory.
    Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(path + ": " + error_text(errno));
    digest.restart();
    std::uint64_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(path + ": " + error_text(errno));
      if (n == 0) break;
      digest.add(buf.data(), static_cast<std::size_t>(n));
      size += static_cast<std::uint64_t>(n);
    }
    list.files.push_back({std::move(path), size, digest.hex(), Encoding::Identity, size});
  }
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  std::ranges::sort(list.files, {}, &ListedFile::path);
  return list;
}

}  // namespace web_bundle
