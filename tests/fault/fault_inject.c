/* Fault injection for the end-to-end fault matrix, preloaded into the shell.

   Counts the file-system calls that touch one directory tree (the bundles
   directory, ORNIX_FAULT_DIR): calls naming a path inside it, and calls on
   descriptors opened there. Each call is keyed by its function, the class of
   its path (".", "state.json", "state.json.tmp", "N", "N.partial", "other",
   each of the last three with "/x" appended for paths below them: written
   "N/" followed by an asterisk in the log) and its occurrence among calls with
   the same function and class.

   Functions are named by kind: "create" is an open that may create the file,
   "rename" covers renameat, "link" a new name (keyed by that name), "stat"
   every stat call, "fsync" fdatasync too.

   ORNIX_FAULT_LOG=FILE   appends "function class occurrence path" per call
   ORNIX_FAULT_SITE="function class occurrence"
   ORNIX_FAULT_ACTION=ENOSPC|EIO|kill
                          makes that one call fail with the errno without
                          running it, or kills the process just before it */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_FDS 65536
#define MAX_KEYS 256

static char root[4096];
static size_t root_len;
static int log_fd = -1;
static char site_function[64], site_class[64];
static long site_occurrence;
static int action; /* 0 none, -1 kill, else errno */
static char *fd_paths[MAX_FDS];
static unsigned char fd_written[MAX_FDS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
  char key[160];
  long count;
} counts[MAX_KEYS];

/* The next definition of `name`, looked up on first use: other libraries'
   constructors may call in before this library's own has run. */
#define REAL(name)                                                               \
  static __typeof__(name) *real_##name;                                          \
  static __typeof__(name) *get_##name(void) {                                    \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name); \
    return real_##name;                                                          \
  }
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
/* The fortified entry points, which the headers do not declare. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
REAL(__open_2);
REAL(__open64_2);
REAL(__openat_2);
REAL(__openat64_2);
REAL(read);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(fsync);
REAL(fdatasync);
REAL(syncfs);
REAL(close);
REAL(rename);
REAL(link);
REAL(linkat);
REAL(renameat);
REAL(renameat2);
REAL(mkdir);
REAL(mkdirat);
REAL(unlink);
REAL(unlinkat);
REAL(rmdir);
REAL(fchmod);
REAL(futimens);
REAL(stat);
REAL(stat64);
REAL(lstat);
REAL(lstat64);
REAL(fstatat);
REAL(fstatat64);
REAL(readdir);
REAL(readdir64);
REAL(opendir);
REAL(closedir);

__attribute__((constructor)) static void init(void) {
  const char *dir = getenv("ORNIX_FAULT_DIR");
  if (dir == NULL || dir[0] != '/' || strlen(dir) >= sizeof root) return;
  strcpy(root, dir);
  root_len = strlen(root);
  while (root_len > 1 && root[root_len - 1] == '/') root[--root_len] = '\0';
  const char *log = getenv("ORNIX_FAULT_LOG");
  if (log != NULL && log[0] != '\0') log_fd = get_open()(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char *site = getenv("ORNIX_FAULT_SITE");
  const char *what = getenv("ORNIX_FAULT_ACTION");
  if (site != NULL && what != NULL && sscanf(site, "%63s %63s %ld", site_function, site_class, &site_occurrence) == 3) {
    if (strcmp(what, "kill") == 0) action = -1;
    else if (strcmp(what, "ENOSPC") == 0) action = ENOSPC;
    else if (strcmp(what, "EIO") == 0) action = EIO;
  }
}

/* The path below the root ("." for the root itself), or NULL outside it. */
static const char *inside(const char *path) {
  if (root_len == 0 || path == NULL || strncmp(path, root, root_len) != 0) return NULL;
  if (path[root_len] == '\0') return ".";
  if (path[root_len] != '/') return NULL;
  return path[root_len + 1] == '\0' ? "." : path + root_len + 1;
}

static int is_build_name(const char *name, size_t len, int *partial) {
  static const char suffix[] = ".partial";
  const size_t slen = sizeof suffix - 1;
  *partial = len > slen && memcmp(name + len - slen, suffix, slen) == 0;
  if (*partial) len -= slen;
  if (len == 0) return 0;
  for (size_t i = 0; i < len; ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  return 1;
}

static void classify(const char *rel, char *out, size_t size) {
  if (strcmp(rel, ".") == 0 || strcmp(rel, "state.json") == 0 || strcmp(rel, "state.json.tmp") == 0) {
    snprintf(out, size, "%s", rel);
    return;
  }
  const char *slash = strchr(rel, '/');
  size_t len = slash ? (size_t)(slash - rel) : strlen(rel);
  int partial = 0;
  const char *base = is_build_name(rel, len, &partial) ? (partial ? "N.partial" : "N") : "other";
  snprintf(out, size, "%s%s", base, slash ? "/*" : "");
}

/* The path of `name` relative to the root as seen from `dirfd`, into `out`;
   false when it lies outside. */
static int relative_at(int dirfd, const char *name, char *out, size_t size) {
  if (name == NULL) return 0;
  if (name[0] == '/' || dirfd == AT_FDCWD) {
    const char *rel = inside(name);
    if (rel == NULL) return 0;
    snprintf(out, size, "%s", rel);
    return 1;
  }
  if (dirfd < 0 || dirfd >= MAX_FDS) return 0;
  pthread_mutex_lock(&lock);
  const char *base = fd_paths[dirfd];
  int ok = base != NULL;
  if (ok) {
    if (strcmp(base, ".") == 0) snprintf(out, size, "%s", name);
    else snprintf(out, size, "%s/%s", base, name);
  }
  pthread_mutex_unlock(&lock);
  return ok;
}

static int relative_fd(int fd, char *out, size_t size) {
  if (fd < 0 || fd >= MAX_FDS) return 0;
  pthread_mutex_lock(&lock);
  int ok = fd_paths[fd] != NULL;
  if (ok) snprintf(out, size, "%s", fd_paths[fd]);
  pthread_mutex_unlock(&lock);
  return ok;
}

static void track(int fd, const char *rel) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&lock);
  free(fd_paths[fd]);
  fd_paths[fd] = rel ? strdup(rel) : NULL;
  pthread_mutex_unlock(&lock);
}

/* Counts one call; 0 to run it, -1 (errno set) to fail it. */
static int hit(const char *function, const char *rel) {
  char class[64], key[160], line[4400];
  classify(rel, class, sizeof class);
  snprintf(key, sizeof key, "%s %s", function, class);
  long occurrence = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_KEYS; ++i) {
    if (counts[i].key[0] == '\0') snprintf(counts[i].key, sizeof counts[i].key, "%s", key);
    if (strcmp(counts[i].key, key) == 0) {
      occurrence = ++counts[i].count;
      break;
    }
  }
  if (log_fd >= 0) {
    int n = snprintf(line, sizeof line, "%s %s %ld %s\n", function, class, occurrence, rel);
    if (n > 0) get_write()(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  }
  pthread_mutex_unlock(&lock);
  if (action == 0 || occurrence != site_occurrence || strcmp(function, site_function) != 0 ||
      strcmp(class, site_class) != 0)
    return 0;
  if (action < 0) raise(SIGKILL);
  errno = action;
  return -1;
}

#define CHECK_PATH(function, dirfd, path)                                     \
  char rel_[4096];                                                            \
  int in_ = relative_at(dirfd, path, rel_, sizeof rel_);                      \
  if (in_ && hit(function, rel_) != 0) return -1

#define CHECK_FD(function, fd, failed)                 \
  char rel_[4096];                                     \
  if (relative_fd(fd, rel_, sizeof rel_) && hit(function, rel_) != 0) return failed

static int opened(int fd, int in, const char *rel, int flags) {
  if (fd >= 0) {
    track(fd, in ? rel : NULL);
    if (fd < MAX_FDS) fd_written[fd] = (flags & O_ACCMODE) != O_RDONLY;
  }
  return fd;
}

/* Opening with O_CREAT may make a file: a call of its own kind. */
static const char *open_kind(int flags) { return (flags & O_CREAT) ? "create" : "open"; }

#define MODE_ARG(flags, mode)                                      \
  mode_t mode = 0;                                                 \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                           \
    va_list ap;                                                    \
    va_start(ap, flags);                                           \
    mode = va_arg(ap, mode_t);                                     \
    va_end(ap);                                                    \
  }

int open(const char *path, int flags, ...) {
  MODE_ARG(flags, mode);
  CHECK_PATH(open_kind(flags), AT_FDCWD, path);
  return opened(get_open()(path, flags, mode), in_, rel_, flags);
}
int open64(const char *path, int flags, ...) {
  MODE_ARG(flags, mode);
  CHECK_PATH(open_kind(flags), AT_FDCWD, path);
  return opened(get_open64()(path, flags, mode), in_, rel_, flags);
}
int __open_2(const char *path, int flags) {
  CHECK_PATH(open_kind(flags), AT_FDCWD, path);
  return opened(get___open_2()(path, flags), in_, rel_, flags);
}
int __open64_2(const char *path, int flags) {
  CHECK_PATH(open_kind(flags), AT_FDCWD, path);
  return opened(get___open64_2()(path, flags), in_, rel_, flags);
}
int openat(int dirfd, const char *path, int flags, ...) {
  MODE_ARG(flags, mode);
  CHECK_PATH(open_kind(flags), dirfd, path);
  return opened(get_openat()(dirfd, path, flags, mode), in_, rel_, flags);
}
int openat64(int dirfd, const char *path, int flags, ...) {
  MODE_ARG(flags, mode);
  CHECK_PATH(open_kind(flags), dirfd, path);
  return opened(get_openat64()(dirfd, path, flags, mode), in_, rel_, flags);
}
int __openat_2(int dirfd, const char *path, int flags) {
  CHECK_PATH(open_kind(flags), dirfd, path);
  return opened(get___openat_2()(dirfd, path, flags), in_, rel_, flags);
}
int __openat64_2(int dirfd, const char *path, int flags) {
  CHECK_PATH(open_kind(flags), dirfd, path);
  return opened(get___openat64_2()(dirfd, path, flags), in_, rel_, flags);
}

ssize_t read(int fd, void *buf, size_t n) {
  CHECK_FD("read", fd, -1);
  return get_read()(fd, buf, n);
}
ssize_t write(int fd, const void *buf, size_t n) {
  CHECK_FD("write", fd, -1);
  return get_write()(fd, buf, n);
}
ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  CHECK_FD("write", fd, -1);
  return get_pwrite()(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at) {
  CHECK_FD("write", fd, -1);
  return get_pwrite64()(fd, buf, n, at);
}
int fsync(int fd) {
  CHECK_FD("fsync", fd, -1);
  return get_fsync()(fd);
}
int fdatasync(int fd) {
  CHECK_FD("fsync", fd, -1);
  return get_fdatasync()(fd);
}
int syncfs(int fd) {
  CHECK_FD("syncfs", fd, -1);
  return get_syncfs()(fd);
}
int close(int fd) {
  char rel_[4096];
  if (relative_fd(fd, rel_, sizeof rel_)) {
    track(fd, NULL);
    /* Closing a descriptor that was only read from cannot lose anything. */
    if (fd_written[fd] && hit("close", rel_) != 0) {
      int err = errno;
      get_close()(fd); /* a failing close still releases the descriptor */
      errno = err;
      return -1;
    }
  }
  return get_close()(fd);
}
int fchmod(int fd, mode_t mode) {
  CHECK_FD("fchmod", fd, -1);
  return get_fchmod()(fd, mode);
}
int futimens(int fd, const struct timespec times[2]) {
  CHECK_FD("futimens", fd, -1);
  return get_futimens()(fd, times);
}

int rename(const char *from, const char *to) {
  CHECK_PATH("rename", AT_FDCWD, from);
  return get_rename()(from, to);
}
int renameat(int fromfd, const char *from, int tofd, const char *to) {
  CHECK_PATH("rename", fromfd, from);
  return get_renameat()(fromfd, from, tofd, to);
}
int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags) {
  CHECK_PATH("rename", fromfd, from);
  return get_renameat2()(fromfd, from, tofd, to, flags);
}
/* A new name is a call on the directory that gets it. */
int link(const char *from, const char *to) {
  CHECK_PATH("link", AT_FDCWD, to);
  return get_link()(from, to);
}
int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
  CHECK_PATH("link", tofd, to);
  return get_linkat()(fromfd, from, tofd, to, flags);
}
int mkdir(const char *path, mode_t mode) {
  CHECK_PATH("mkdir", AT_FDCWD, path);
  return get_mkdir()(path, mode);
}
int mkdirat(int dirfd, const char *path, mode_t mode) {
  CHECK_PATH("mkdir", dirfd, path);
  return get_mkdirat()(dirfd, path, mode);
}
int unlink(const char *path) {
  CHECK_PATH("unlink", AT_FDCWD, path);
  return get_unlink()(path);
}
int unlinkat(int dirfd, const char *path, int flags) {
  CHECK_PATH((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", dirfd, path);
  return get_unlinkat()(dirfd, path, flags);
}
int rmdir(const char *path) {
  CHECK_PATH("rmdir", AT_FDCWD, path);
  return get_rmdir()(path);
}

int stat(const char *path, struct stat *st) {
  CHECK_PATH("stat", AT_FDCWD, path);
  return get_stat()(path, st);
}
int stat64(const char *path, struct stat64 *st) {
  CHECK_PATH("stat", AT_FDCWD, path);
  return get_stat64()(path, st);
}
int lstat(const char *path, struct stat *st) {
  CHECK_PATH("stat", AT_FDCWD, path);
  return get_lstat()(path, st);
}
int lstat64(const char *path, struct stat64 *st) {
  CHECK_PATH("stat", AT_FDCWD, path);
  return get_lstat64()(path, st);
}
int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
  CHECK_PATH("stat", dirfd, path);
  return get_fstatat()(dirfd, path, st, flags);
}
int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
  CHECK_PATH("stat", dirfd, path);
  return get_fstatat64()(dirfd, path, st, flags);
}

struct dirent *readdir(DIR *dir) {
  CHECK_FD("readdir", dirfd(dir), NULL);
  return get_readdir()(dir);
}
struct dirent64 *readdir64(DIR *dir) {
  CHECK_FD("readdir", dirfd(dir), NULL);
  return get_readdir64()(dir);
}

DIR *opendir(const char *path) {
  char rel_[4096];
  int in_ = relative_at(AT_FDCWD, path, rel_, sizeof rel_);
  if (in_ && hit("open", rel_) != 0) return NULL;
  DIR *dir = get_opendir()(path);
  if (dir != NULL) opened(dirfd(dir), in_, rel_, O_RDONLY);
  return dir;
}
int closedir(DIR *dir) {
  /* The stream closes its descriptor inside the C library, unseen. */
  track(dirfd(dir), NULL);
  return get_closedir()(dir);
}
