// The publisher's tool (ornix-bundle): its commands and what they share.
// Every check a shell makes goes through the shell's own code (src/web_bundle);
// the tool adds the checks only a publisher can make (what goes into the
// archive, what the origin publishes now) and says what to do about each.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "web_bundle/file_list.h"
#include "web_bundle/records.h"

namespace bundle_tool {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNothingToTake = 3;  // verify: a shell would take nothing

// The default of --expires: how long a packed or re-signed manifest stays good.
inline constexpr std::chrono::days kDefaultLifetime{30};

// A command line after the command name: its positional arguments and its
// options ("--name value", "--name=value", or a flag).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;

  const std::string* value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  bool flag(std::string_view name) const { return flags.contains(name); }
};

// Messages name files, URLs and what an origin served: their control
// characters are shown escaped, never sent to the terminal.
std::string printable(std::string_view text);
// "ornix-bundle: <message>" on standard error.
void note(std::string_view message);
// The same; returns kFailed.
int fail(std::string_view message);
void warn(std::string_view message);  // "ornix-bundle: warning: <message>"
// "--<option> <what>: usage" on standard error; returns kUsage.
int usage_error(std::string_view message, std::string_view command);

// What this tool was built with, the same settings as the shell of that build.
std::string default_origin();
std::string default_public_keys();
bool shells_require_expiry();

// --expires: an RFC 3339 time, "<N>d" or "<N>h" from `now`, or "never"
// (nothing). The time must lie after `now`.
std::expected<std::optional<std::chrono::sys_seconds>, std::string> parse_expires(std::string_view text,
                                                                                  std::chrono::sys_seconds now);
// The expiry a command writes: --expires as parse_expires reads it, else
// kDefaultLifetime from `now`.
std::expected<std::optional<std::chrono::sys_seconds>, std::string> expires_option(const Args& args,
                                                                                   std::chrono::sys_seconds now);
// --rollout: a whole percentage, 1 to 100.
std::expected<std::uint32_t, std::string> parse_rollout(std::string_view text);
// --current: a build number.
std::expected<std::uint64_t, std::string> parse_build_number(std::string_view text);

std::chrono::sys_seconds now();

// ---- Keys --------------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The Ed25519 private key in PEM form at `path`; warns when the file is
// readable by its group or others. Its contents never reach a message.
std::expected<Pkey, std::string> read_private_key(const std::filesystem::path& path);
std::expected<std::string, std::string> public_key_base64(EVP_PKEY* key);
// Base64 of the 64-byte signature of `message`.
std::expected<std::string, std::string> sign(EVP_PKEY* key, std::string_view message);
// The envelope for `manifest_text`, signed with `key` and naming its key id,
// as the update origin serves it (pretty-printed, ending in a newline).
std::expected<std::string, std::string> signed_envelope(EVP_PKEY* key, const std::string& manifest_text);

// ---- Files -------------------------------------------------------------------

// Writes `bytes` to `path` through a temporary file beside it and a rename,
// so a reader never sees half a file.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// ---- Shared checks -------------------------------------------------------------

// Whether an HTML page has an element whose id is "root" (outside comments,
// scripts and styles), the element shells watch for a first render.
bool has_root_element(std::string_view html);

// Unpacks and checks `archive` against `manifest` with the shell's own
// staging in a scratch bundles directory, as a shell whose bridge is
// `bridge` would; the shell's error text on failure.
// `inspect`, when given, looks at the staged build's folder before it goes.
std::expected<void, std::string> stage_as_shell(
    std::span<const std::uint8_t> archive, const web_bundle::Manifest& manifest, std::uint32_t bridge,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& build_dir)>& inspect = {});

// ---- File lists and objects -----------------------------------------------------

// The objects folder's name beside the archive, and the file list's.
inline constexpr std::string_view kObjectsFolder = "objects";
std::string file_list_name(std::uint64_t build);

// The file list of the build staged in `build_dir`, with an object in
// `objects_dir` for every distinct content: Brotli-compressed when that
// shrinks it, else plain. An object already there is kept when it holds
// what its name says, and replaced otherwise. Adds to `written` the objects
// it wrote.
std::expected<web_bundle::FileList, std::string> list_and_store(const std::filesystem::path& build_dir,
                                                                std::uint64_t build,
                                                                const std::filesystem::path& objects_dir,
                                                                std::size_t& written);

// ---- Commands ----------------------------------------------------------------

int keygen(const Args& args);
int pubkey(const Args& args);
int pack(const Args& args);
int verify(const Args& args);
int resign(const Args& args);

}  // namespace bundle_tool
