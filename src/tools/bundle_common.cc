// What the commands of ornix-bundle share: messages, the settings the tool
// was built with, option values, files and the shell's own staging.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include <brotli/encode.h>
#include <unistd.h>

#include "base/build_settings.h"
#include "framework/log.h"
#include "tools/bundle_tool.h"
#include "web_bundle/differential.h"
#include "web_bundle/disk.h"
#include "web_bundle/expiry.h"
#include "web_bundle/web_bundle.h"

namespace bundle_tool {
namespace {

namespace fs = std::filesystem;

// Lowercases ASCII letters only; every other byte, including non-ASCII ones, passes through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text side is lowered, so prefix must already be lowercase; it also returns false when
// the prefix would run past the end.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at + prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits only, without leading zeros, within `max`.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  // Twenty characters is the digit count of the largest uint64 value; a leading zero is refused
  // except in "0" itself.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before n * 10 + digit can exceed max: with max 100, "100" passes (10 > 100 / 10 is
    // false) but "101" fails (10 > 99 / 10 = 9).
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// Every message is passed through the log's escape_controls before it reaches stderr.
std::string printable(std::string_view text) { return fw::log::escape_controls(text); }

void note(std::string_view message) { std::cerr << "ornix-bundle: " << printable(message) << "\n"; }

// Prints the message and returns kFailed, so a command can end with return fail(...).
int fail(std::string_view message) {
  note(message);
  return kFailed;
}

void warn(std::string_view message) { note("warning: " + std::string(message)); }

// With command "resign" the hint reads: Run "ornix-bundle resign --help"; an empty command gives
// Run "ornix-bundle --help".
int usage_error(std::string_view message, std::string_view command) {
  std::cerr << "ornix-bundle: " << printable(message) << "\n"
            << "Run \"ornix-bundle " << command << (command.empty() ? "" : " ") << "--help\" for the options.\n";
  return kUsage;
}

// The update origin is preferred; when it is empty, the web origin is used instead.
std::string default_origin() {
  const BuildSettings& settings = build_settings();
  return std::string(settings.update_origin.empty() ? settings.web_origin : settings.update_origin);
}

std::string default_public_keys() { return std::string(build_settings().manifest_public_key); }

bool shells_require_expiry() { return build_settings().require_manifest_expiry; }

// Truncated to whole seconds, so expiry arithmetic and comparisons on sys_seconds are exact.
std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// On success, "never" gives an empty optional and any other accepted form gives a time; a refused
// form gives an error string.
std::expected<std::optional<std::chrono::sys_seconds>, std::string> parse_expires(std::string_view text,
                                                                                  std::chrono::sys_seconds at) {
  if (text == "never") return std::optional<std::chrono::sys_seconds>{};
  std::chrono::sys_seconds when;
  if (!text.empty() && (text.back() == 'd' || text.back() == 'h')) {
    // Up to about a hundred years ahead.
    auto n = whole_number(text.substr(0, text.size() - 1), text.back() == 'd' ? 36'500 : 876'000);
    if (!n || *n == 0)
      return std::unexpected("--expires " + std::string(text) +
                             ": give a number of days (30d) or hours (12h) above 0, an RFC 3339 time or never");
    when = at + (text.back() == 'd' ? std::chrono::seconds(std::chrono::days(*n))
                                    : std::chrono::seconds(std::chrono::hours(*n)));
  } else {
    // Anything without a d or h suffix must be an RFC 3339 time.
    auto parsed = web_bundle::parse_rfc3339(text);
    if (!parsed) return std::unexpected("--expires: " + parsed.error() + "; or give days (30d), hours (12h) or never");
    when = *parsed;
  }
  // A time equal to at is refused as well as one before it.
  if (when <= at)
    return std::unexpected("--expires " + std::string(text) +
                           " lies in the past: shells would refuse the manifest at once");
  return std::optional(when);
}

std::expected<std::optional<std::chrono::sys_seconds>, std::string> expires_option(const Args& args,
                                                                                   std::chrono::sys_seconds at) {
  if (const auto* when = args.value("expires")) return parse_expires(*when, at);
  // Without --expires, the manifest expires kDefaultLifetime after at.
  return std::optional(at + kDefaultLifetime);
}

std::expected<std::uint32_t, std::string> parse_rollout(std::string_view text) {
  std::string_view digits = text;
  // "25%" and "25" read the same; a lone "%" leaves nothing and is refused.
  if (digits.ends_with('%')) digits.remove_suffix(1);
  auto n = whole_number(digits, web_bundle::kFullRollout);
  // Zero is refused here, unlike in parse_build_number; the upper bound is kFullRollout.
  if (!n || *n == 0)
    return std::unexpected("--rollout " + std::string(text) +
                           ": give a whole percentage of installations from 1 to 100");
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint64_t, std::string> parse_build_number(std::string_view text) {
  // The whole uint64 range is allowed, and 0 is accepted.
  auto n = whole_number(text, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected("--current " + std::string(text) + ": give a build number (decimal digits)");
  return *n;
}

std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view bytes) {
  // A bare file name is written in the current directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  // The temporary file sits in the same folder as the target, named "." + name + ".tmp".
  auto written = web_bundle::replace_file_durably(dir, name, "." + name + ".tmp", bytes);
  if (!written) {
    std::error_code ec;
    // Removes the temporary file a failed replace may have left behind.
    fs::remove(dir / ("." + name + ".tmp"), ec);
    return std::unexpected(path.string() + ": " + written.error());
  }
  return {};
}

// Scans HTML for a start tag with an attribute id="root", skipping comments and the contents of
// raw-text elements. Attribute names are lowered, but the value is compared case-sensitively: <div
// ID='root'> matches and <div id=Root> does not.
bool has_root_element(std::string_view html) {
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      // An unterminated comment ends the search with false.
      if (end == std::string_view::npos) return false;
      i = end + 3;
      continue;
    }
    // A '<' not followed by a letter, as in "</div>" or "<!DOCTYPE", is stepped over one character
    // at a time.
    if (html[i] != '<' || i + 1 >= n || !is_letter(html[i + 1])) {
      ++i;
      continue;
    }
    // A start tag: its name, then its attributes up to ">".
    std::size_t at = i + 1;
    std::string tag;
    while (at < n && !is_space(html[at]) && html[at] != '>' && html[at] != '/') tag += lower(html[at++]);
    while (at < n && html[at] != '>') {
      if (is_space(html[at]) || html[at] == '/') {
        ++at;
        continue;
      }
      std::string name;
      while (at < n && !is_space(html[at]) && html[at] != '/' && html[at] != '>' && html[at] != '=')
        name += lower(html[at++]);
      while (at < n && is_space(html[at])) ++at;
      std::string value;
      // A value may be quoted or bare; an attribute without '=' keeps an empty value.
      if (at < n && html[at] == '=') {
        ++at;
        while (at < n && is_space(html[at])) ++at;
        if (at < n && (html[at] == '"' || html[at] == '\'')) {
          const char quote = html[at++];
          const std::size_t end = html.find(quote, at);
          if (end == std::string_view::npos) return false;  // the tag never ends
          value = html.substr(at, end - at);
          at = end + 1;
        } else {
          while (at < n && !is_space(html[at]) && html[at] != '>') value += html[at++];
        }
      }
      // A later '>' is required, so a tag cut off at the end of the text does not count.
      if (name == "id" && value == "root" && html.find('>', at) != std::string_view::npos) return true;
    }
    // Moves past the tag's '>'; if the scan reached the end, i becomes n + 1 and the outer loop
    // stops.
    i = at + 1;
    // Raw text: whatever a script or style holds is no element.
    if (tag == "script" || tag == "style" || tag == "textarea" || tag == "title") {
      std::size_t end = i;
      while (end < n && !(html[end] == '<' && starts_with_nocase(html, end, "</" + tag))) ++end;
      i = end;
    }
  }
  return false;
}

// Stages the archive into a fresh temporary folder and hands the staged build folder to inspect,
// which runs only if staging succeeded. The folder is removed afterwards in every case. A staging
// error takes precedence over inspect's result, and a null inspect counts as success.
std::expected<void, std::string> stage_as_shell(
    std::span<const std::uint8_t> archive, const web_bundle::Manifest& manifest, std::uint32_t bridge,
    const std::function<std::expected<void, std::string>(const fs::path& build_dir)>& inspect) {
  std::string scratch = (fs::temp_directory_path() / "ornix-bundle-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place in the string's buffer, so scratch becomes the real
  // folder path.
  if (::mkdtemp(scratch.data()) == nullptr)
    return std::unexpected(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  const fs::path bundles = fs::path(scratch) / web_bundle::kBundlesDirName;
  auto bundle = std::make_shared<web_bundle::WebBundle>();
  bundle->select_at_launch(bundles);
  auto staged = bundle->stage_archive(archive, manifest, bridge);
  std::expected<void, std::string> looked;
  // The staged build sits at bundles/<build number>.
  if (staged && inspect) looked = inspect(bundles / std::to_string(manifest.build));
  (void)web_bundle::remove_tree(scratch);
  if (!staged) return std::unexpected(staged.error());
  return looked;
}

// Build 42 gives "web-42.files.json".
std::string file_list_name(std::uint64_t build) { return "web-" + std::to_string(build) + ".files.json"; }

// Lists the build folder and stores each file in objects_dir under its object name. Each listed
// entry's encoding and stored_size are updated in place. written grows by one for each newly
// written object and is never reset, so it can sum over several calls.
std::expected<web_bundle::FileList, std::string> list_and_store(const fs::path& build_dir, std::uint64_t build,
                                                                const fs::path& objects_dir, std::size_t& written) {
  namespace wb = web_bundle;
  auto list = wb::list_build_dir(build_dir, build);
  if (!list) return std::unexpected(list.error());
  std::error_code ec;
  fs::create_directories(objects_dir, ec);
  if (ec) return std::unexpected(objects_dir.string() + ": " + ec.message());
  for (auto& file : list->files) {
    auto content = wb::read_file(build_dir / file.path);
    if (!content) return std::unexpected(file.path + ": " + content.error());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
    // An object from an earlier release is immutable: kept when it is what its name says.
    bool kept = false;
    // Brotli is tried before Identity; the first stored object that decode_object accepts for this
    // file is reused as it is.
    for (auto encoding : {wb::Encoding::Brotli, wb::Encoding::Identity}) {
      wb::ListedFile candidate = file;
      candidate.encoding = encoding;
      const fs::path path = objects_dir / wb::object_name(candidate);
      auto stored = wb::read_file(path);
      if (!stored) continue;
      // stored_size is taken from the object on disk before decode_object checks it, so the check
      // sees the actual stored size.
      candidate.stored_size = stored->size();
      const std::span<const std::uint8_t> stored_bytes(reinterpret_cast<const std::uint8_t*>(stored->data()),
                                                       stored->size());
      if (wb::decode_object(candidate, stored_bytes)) {
        file = candidate;
        kept = true;
        break;
      }
    }
    if (kept) continue;
    // Scripts and styles shrink to a fraction; media do not, and stay plain.
    const int quality = bytes.size() <= 4 * 1024 * 1024 ? BROTLI_MAX_QUALITY : 9;
    // Sized by Brotli's worst-case bound plus a margin; packed_size goes in as the capacity and
    // comes back as the output length.
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t packed_size = packed.size();
    // Brotli is kept only if it succeeds and is strictly smaller: a 1000-byte file that compresses
    // to 1000 bytes stays Identity.
    const bool shrunk = BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                                              bytes.data(), &packed_size, packed.data()) == BROTLI_TRUE &&
                        packed_size < bytes.size();
    file.encoding = shrunk ? wb::Encoding::Brotli : wb::Encoding::Identity;
    file.stored_size = shrunk ? packed_size : bytes.size();
    const std::string_view object = shrunk ? std::string_view(reinterpret_cast<const char*>(packed.data()), packed_size)
                                           : std::string_view(*content);
    // Computed only after encoding and stored_size are set, because the name comes from the listed
    // file, and kept objects are looked up by encoding.
    const std::string name = wb::object_name(file);
    // Written whole under a temporary name first: an upload never sees half an object.
    const fs::path temp = objects_dir / ("." + name + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(object.data(), static_cast<std::streamsize>(object.size()));
      // A failed flush catches write errors, and the partial temporary file is removed.
      if (!out.flush()) {
        fs::remove(temp, ec);
        return std::unexpected(temp.string() + ": cannot write");
      }
    }
    fs::rename(temp, objects_dir / name, ec);
    if (ec) {
      fs::remove(temp, ec);
      return std::unexpected((objects_dir / name).string() + ": " + ec.message());
    }
    // Counts only objects written here, not reused ones.
    ++written;
  }
  return std::move(*list);
}

}  // namespace bundle_tool
