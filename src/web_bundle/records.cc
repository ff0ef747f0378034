/*
 * Reads and writes the store's JSON records: build info, state, manifest, signed envelope and the
 * folder reference inside a manifest. parse_object runs a streaming reader that builds the
 * document and records the key paths that repeat. Fields then checks each listed member against
 * those paths, so a repeated listed key, a wrong type or an out-of-range integer fails the parse
 * with a text naming the field. The format functions write records back in a fixed key order.
 * read_record caps what it reads, turns a missing file into an empty optional and puts the path
 * before any other refusal, which read_build_file and read_state_file then handle in their own
 * ways.
 */
#include "web_bundle/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/json.h"
#include "framework/log.h"
#include "framework/record_file.h"
#include "framework/try.h"
#include "web_bundle/disk.h"
#include "web_bundle/expiry.h"
#include "web_bundle/record_reader.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {

namespace record {

// Parsed non-negative integers arrive as number_unsigned, so number_integer from the parser can
// only be a negative value; the names end up inside error texts built by invalid and parse_object.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
      return "negative integer";
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point number";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

// For example, key "build" holding "x" with expected "u64" gives "invalid type: string for field
// `build`, expected u64".
std::string invalid(std::string_view key, const Json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + " for field `" + std::string(key) + "`, expected " + std::string(expected);
}

namespace {

// Builds the document as the library's own reader does (a repeated key's
// last value stands), noting each key that repeats within one object. A
// reader of its own, not the library's callback: a file list of thousands
// of entries reads in a third of the time.
class DocumentReader {
 public:
  // Every scalar callback stores its value through place and returns true so that parsing
  // continues.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  // The size hint is ignored: the container is created empty and grows as members arrive.
  bool start_object(std::size_t /*size*/) { return open(Json::object(), true); }
  bool start_array(std::size_t /*size*/) { return open(Json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // try_emplace creates the member the first time its key appears. On a repeat it returns the
  // existing slot, and member_ points there so the later value overwrites it, keeping the last
  // value. The path takes each frame's current key, or "[]" for an array frame, and top.key is set
  // first so the repeated key itself is included. For example, {"booting":{"build":1,"build":2}}
  // records ["booting","build"].
  bool key(std::string& key) {
    Frame& top = frames_.back();
    auto [at, fresh] = top.value->get_ref<Json::object_t&>().try_emplace(key);
    top.key = std::move(key);
    if (!fresh) {
      KeyPath path;
      path.reserve(frames_.size());
      for (const Frame& f : frames_) path.push_back(f.object ? f.key : "[]");
      duplicates_.insert(std::move(path));
    }
    member_ = &at->second;
    return true;
  }
  // Keeps the library's message and returns false, which stops the parse; parse_object then
  // reports error_.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error_ = fw::json_error_text(e);
    return false;
  }

  // Public so that parse_object can read the outcome once sax_parse returns.
  std::optional<std::string> error_;
  Json root_;
  Duplicates duplicates_;

 private:
  // value points at a container already placed in its parent (or at root_), and key names the
  // member whose value comes next.
  struct Frame {
    Json* value;  // an object or array being read
    bool object;
    std::string key;  // the member being read
  };

  // Where the next value goes: the root, the member named last, or the end
  // of the array being read. Only the innermost container grows, so the
  // frames' pointers stay valid.
  Json* place(Json v) {
    // With no open container the value is the whole document.
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = frames_.back();
    // In an object, key() has just pointed member_ at the slot for this value.
    if (top.object) {
      *member_ = std::move(v);
      return member_;
    }
    // Only the innermost array grows, so outer frames' pointers stay valid; the returned element
    // pointer becomes a new frame when the value is a container.
    auto& items = top.value->get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // The container is placed in its parent before its frame is pushed, so its members are filled in
  // where it sits.
  bool open(Json v, bool object) {
    frames_.push_back({place(std::move(v)), object, {}});
    return true;
  }
  // The finished container is already in place; only its frame is dropped.
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  // Meaningful only between a key() call and the value that follows it.
  Json* member_ = nullptr;
};

}  // namespace

// Depth is checked before any parsing because the text may be unauthenticated. Parse failures from
// the callback or from a thrown library exception both become error texts. Text holding a
// non-object, such as "[1]" read as "State", fails with "invalid type: sequence, expected struct
// State".
std::expected<Parsed, std::string> parse_object(std::string_view text, std::string_view record) {
  // The envelope is read before anything about it is authentic, and every
  // level costs the reader memory: a body of brackets would exhaust it.
  if (fw::nested_deeper_than(text, fw::kMaxJsonDepth))
    return std::unexpected("nested deeper than " + std::to_string(fw::kMaxJsonDepth) + " levels");
  DocumentReader reader;
  try {
    // A false result without a recorded error still has to fail, so a generic text is filled in.
    if (!Json::sax_parse(text.begin(), text.end(), &reader) && !reader.error_) reader.error_ = "not a JSON document";
  } catch (const Json::exception& e) {
    return std::unexpected(fw::json_error_text(e));
  }
  if (reader.error_) return std::unexpected(*reader.error_);
  if (!reader.root_.is_object())
    return std::unexpected("invalid type: " + type_name(reader.root_) + ", expected struct " + std::string(record));
  return Parsed{std::move(reader.root_), std::move(reader.duplicates_)};
}

}  // namespace record

namespace {

namespace fs = std::filesystem;
using fw::Json;
using record::Fields;
using record::invalid;
using record::parse_object;

// Nesting under "booting" lets a repeated "build" inside it be found at the path
// ["booting","build"]. attempts is range-checked as u32.
std::expected<Boot, std::string> boot_from(const Fields& parent, const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid("booting", v, "struct Boot"));
  const Fields f = parent.nested("booting", v);
  auto build = ORNIX_TRY(f.required<std::uint64_t>("build", [&](auto k, auto& x) { return f.u64(k, x); }));
  auto attempts = ORNIX_TRY(f.required<std::uint32_t>("attempts", [&](auto k, auto& x) { return f.u32(k, x); }));
  return Boot{build, attempts};
}

// Exactly 64 characters, with hexadecimal letters of either case accepted.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// All four members are read before any value checks, so a missing field is reported ahead of a
// malformed digest or folder reference.
std::expected<FilesRef, std::string> files_from(const Fields& parent, const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid("files", v, "struct FilesRef"));
  const Fields f = parent.nested("files", v);
  auto str = [&](auto k, auto& x) { return f.string(k, x); };
  auto url = ORNIX_TRY(f.required<std::string>("url", str));
  auto sha256 = ORNIX_TRY(f.required<std::string>("sha256", str));
  auto size = ORNIX_TRY(f.required<std::uint64_t>("size", [&](auto k, auto& x) { return f.u64(k, x); }));
  auto objects = ORNIX_TRY(f.required<std::string>("objects", str));
  if (!is_hex_digest(sha256))
    return std::unexpected("invalid value for field `sha256` of `files`, expected 64 hexadecimal digits");
  // Object names are appended to it, so it must name a folder and nothing else.
  if (!objects.ends_with('/') || objects.find_first_of("?#") != std::string::npos)
    return std::unexpected("invalid value for field `objects`, expected a folder reference ending in \"/\"");
  return FilesRef{std::move(url), std::move(sha256), size, std::move(objects)};
}

// For example, errno 21 on Linux gives "Is a directory (os error 21)".
std::string error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

}  // namespace

// Only build is required. A version or minBridge given as null is present and therefore fails the
// type check, unlike the optional_u64 fields of State.
std::expected<BuildFile, std::string> parse_build_file(std::string_view text) {
  auto parsed = ORNIX_TRY(parse_object(text, "BuildInfo"));
  const Fields f(parsed.json, parsed.duplicates);
  auto build = ORNIX_TRY(f.required<std::uint64_t>("build", [&](auto k, auto& x) { return f.u64(k, x); }));
  BuildFile file{BuildInfo{build, {}}, std::nullopt};
  auto version = ORNIX_TRY(f.find("version"));
  if (version != nullptr) {
    auto text_value = ORNIX_TRY(f.string("version", *version));
    file.info.version = std::move(text_value);
  }
  auto min_bridge = ORNIX_TRY(f.find("minBridge"));
  if (min_bridge != nullptr) {
    auto n = ORNIX_TRY(f.u32("minBridge", *min_bridge));
    file.min_bridge = n;
  }
  return file;
}

// Reads the same members as parse_build_file except minBridge, which is never looked at here.
std::expected<BuildInfo, std::string> parse_build_info(std::string_view text) {
  auto parsed = ORNIX_TRY(parse_object(text, "BuildInfo"));
  const Fields f(parsed.json, parsed.duplicates);
  auto build = ORNIX_TRY(f.required<std::uint64_t>("build", [&](auto k, auto& x) { return f.u64(k, x); }));
  BuildInfo info{build, {}};
  auto version = ORNIX_TRY(f.find("version"));
  if (version != nullptr) {
    auto text_value = ORNIX_TRY(f.string("version", *version));
    info.version = std::move(text_value);
  }
  return info;
}

// active, staged and confirmed each treat absent or null as none, and booting accepts null as
// well. rejected may be absent, meaning empty, but when present it must be an array whose every
// element is an unsigned integer; a bad element is reported under the name "rejected".
std::expected<State, std::string> parse_state(std::string_view text) {
  auto parsed = ORNIX_TRY(parse_object(text, "State"));
  const Fields f(parsed.json, parsed.duplicates);
  State s;
  auto active = ORNIX_TRY(f.optional_u64("active"));
  auto staged = ORNIX_TRY(f.optional_u64("staged"));
  auto confirmed = ORNIX_TRY(f.optional_u64("confirmed"));
  s.active = active;
  s.staged = staged;
  s.confirmed = confirmed;
  auto booting = ORNIX_TRY(f.find("booting"));
  if (booting != nullptr && !booting->is_null()) {
    auto boot = ORNIX_TRY(boot_from(f, *booting));
    s.booting = boot;
  }
  auto rejected = ORNIX_TRY(f.find("rejected"));
  if (rejected != nullptr) {
    if (!rejected->is_array()) return std::unexpected(invalid("rejected", *rejected, "a sequence"));
    for (const auto& item : *rejected) {
      auto n = ORNIX_TRY(f.u64("rejected", item));
      s.rejected.push_back(n);
    }
  }
  return s;
}

// Six members are required. expires must be an RFC 3339 time, and its original text is kept beside
// the parsed value for format_manifest. rollout must fall between 1 and kFullRollout; when it is
// absent, m.rollout is left as constructed.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = ORNIX_TRY(parse_object(text, "Manifest"));
  const Fields f(parsed.json, parsed.duplicates);
  auto u64 = [&](auto k, auto& x) { return f.u64(k, x); };
  auto str = [&](auto k, auto& x) { return f.string(k, x); };
  auto build = ORNIX_TRY(f.required<std::uint64_t>("build", u64));
  auto version = ORNIX_TRY(f.required<std::string>("version", str));
  auto url = ORNIX_TRY(f.required<std::string>("url", str));
  auto sha256 = ORNIX_TRY(f.required<std::string>("sha256", str));
  auto size = ORNIX_TRY(f.required<std::uint64_t>("size", u64));
  auto min_bridge = ORNIX_TRY(f.required<std::uint32_t>("minBridge", [&](auto k, auto& x) { return f.u32(k, x); }));
  Manifest m{build, std::move(version), std::move(url), std::move(sha256), size, min_bridge};
  auto expires = ORNIX_TRY(f.find("expires"));
  if (expires != nullptr) {
    auto text_value = ORNIX_TRY(f.string("expires", *expires));
    auto at = parse_rfc3339(text_value);
    if (!at) return std::unexpected("invalid value for field `expires`: " + at.error());
    m.expires = Expiry{std::move(text_value), *at};
  }
  auto rollout = ORNIX_TRY(f.find("rollout"));
  if (rollout != nullptr) {
    auto percent = ORNIX_TRY(f.u32("rollout", *rollout));
    if (percent < 1 || percent > kFullRollout)
      return std::unexpected("invalid value: integer `" + std::to_string(percent) +
                             "` for field `rollout`, expected a whole percentage from 1 to 100");
    m.rollout = percent;
  }
  auto files = ORNIX_TRY(f.find("files"));
  if (files != nullptr) {
    auto ref = ORNIX_TRY(files_from(f, *files));
    m.files = std::move(ref);
  }
  return m;
}

// Only manifest and signature are required. keyId, when present, must be exactly 16 hexadecimal
// digits, and a bad one is refused without quoting it.
std::expected<SignedManifest, std::string> parse_signed_manifest(std::string_view text) {
  auto parsed = ORNIX_TRY(parse_object(text, "SignedManifest"));
  const Fields f(parsed.json, parsed.duplicates);
  auto str = [&](auto k, auto& x) { return f.string(k, x); };
  auto manifest = ORNIX_TRY(f.required<std::string>("manifest", str));
  auto signature = ORNIX_TRY(f.required<std::string>("signature", str));
  SignedManifest envelope{std::move(manifest), std::move(signature), std::nullopt};
  auto key_id = ORNIX_TRY(f.find("keyId"));
  if (key_id != nullptr) {
    auto id = ORNIX_TRY(f.string("keyId", *key_id));
    const bool hex = id.size() == 16 && std::ranges::all_of(id, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    // The envelope is not signed: its text never reaches a message.
    if (!hex) return std::unexpected("invalid value for field `keyId`, expected 16 hexadecimal digits");
    envelope.key_id = std::move(id);
  }
  return envelope;
}

// Every key is always written, with null for an absent number or boot. For example, rejected {3,
// 4} becomes "rejected": [ then 3, and 4 on lines indented by four spaces, then ].
std::string format_state(const State& s) {
  auto number = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("null"); };
  std::string out = "{\n";
  out += "  \"active\": " + number(s.active) + ",\n";
  out += "  \"staged\": " + number(s.staged) + ",\n";
  out += "  \"confirmed\": " + number(s.confirmed) + ",\n";
  if (s.booting) {
    out += "  \"booting\": {\n    \"build\": " + std::to_string(s.booting->build) +
           ",\n    \"attempts\": " + std::to_string(s.booting->attempts) + "\n  },\n";
  } else {
    out += "  \"booting\": null,\n";
  }
  if (s.rejected.empty()) {
    out += "  \"rejected\": []\n";
  } else {
    out += "  \"rejected\": [\n";
    for (std::size_t i = 0; i < s.rejected.size(); ++i)
      out += "    " + std::to_string(s.rejected[i]) + (i + 1 < s.rejected.size() ? ",\n" : "\n");
    out += "  ]\n";
  }
  out += "}";
  return out;
}

// OrderedJson keeps insertion order. rollout is left out when it equals kFullRollout, and expires
// is written back as its original text. The replace handler makes invalid UTF-8 in strings get
// substituted instead of throwing.
std::string format_manifest(const Manifest& m) {
  fw::OrderedJson j;
  j["build"] = m.build;
  j["version"] = m.version;
  j["url"] = m.url;
  j["sha256"] = m.sha256;
  j["size"] = m.size;
  j["minBridge"] = m.min_bridge;
  if (m.expires) j["expires"] = m.expires->text;
  if (m.rollout != kFullRollout) j["rollout"] = m.rollout;
  if (m.files) {
    fw::OrderedJson files;
    files["url"] = m.files->url;
    files["sha256"] = m.files->sha256;
    files["size"] = m.files->size;
    files["objects"] = m.files->objects;
    j["files"] = std::move(files);
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// version is written even when empty.
std::string format_build_info(const BuildInfo& info) {
  fw::OrderedJson j;
  j["build"] = info.build;
  j["version"] = info.version;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads to end of file with no size limit, in 64 KiB chunks, and retries reads interrupted by
// signals. errno is saved before close so the reported error is the read's own.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// There are three outcomes: the text, an empty optional for a missing file, or the reader's
// refusal prefixed by the path, such as "<path> is not a regular file".
std::expected<std::optional<std::string>, std::string> read_record(const fs::path& path, std::size_t cap) {
  auto text = fw::read_small_record(path, cap);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().problem == fw::RecordProblem::Missing) return std::optional<std::string>{};
  return std::unexpected(path.string() + " " + text.error().text);
}

// Drops minBridge and keeps only the build and version.
std::optional<BuildInfo> read_build_info(const fs::path& build_dir) {
  auto file = read_build_file(build_dir);
  if (!file) return std::nullopt;
  return file->info;
}

// Only a read refusal is logged; a missing file or unparsable text yields nullopt silently.
std::optional<BuildFile> read_build_file(const fs::path& build_dir) {
  auto text = read_record(build_dir / kBuildInfoFile, kMaxBuildInfoBytes);
  if (!text) fw::log::warn(kLogTarget, "web bundle not usable: " + text.error());
  if (!text || !*text) return std::nullopt;
  auto file = parse_build_file(**text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

// A refusal to read is passed back to the caller. A missing file or unparsable text becomes an
// empty State, so the caller can tell a refused file apart from an absent one.
std::expected<State, std::string> read_state_file(const fs::path& bundles_dir) {
  auto text = ORNIX_TRY(read_record(bundles_dir / kStateFile, kMaxStateBytes));
  if (!text) return State{};
  auto state = parse_state(*text);
  return state ? std::move(*state) : State{};
}

// Collapses even a read refusal into an empty State.
State read_state(const fs::path& bundles_dir) { return read_state_file(bundles_dir).value_or(State{}); }

// The folder is created first. The text is then written under kStateTempFile and put in place of
// kStateFile by replace_file_durably.
std::expected<void, std::string> write_state(const fs::path& bundles_dir, const State& state) {
  std::error_code ec;
  fs::create_directories(bundles_dir, ec);
  if (ec) return std::unexpected(ec.message());
  return replace_file_durably(bundles_dir, kStateFile, kStateTempFile, format_state(state));
}

}  // namespace web_bundle
