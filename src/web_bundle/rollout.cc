/*
 * Picks and keeps an installation's rollout bucket. random_word takes 32 bits from getrandom,
 * falling back to std::random_device; draw_rollout_bucket turns them into a uniform bucket by
 * rejection; rollout_bucket reads the kept file, parses it, or draws and durably writes a new
 * bucket, and counts the run as the last bucket whenever the file can be neither read nor written.
 */
#include "web_bundle/rollout.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include <sys/random.h>

#include "framework/json.h"
#include "framework/log.h"
#include "web_bundle/disk.h"
#include "web_bundle/records.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;

std::uint32_t random_word() {
  std::uint32_t word = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&word, sizeof word, 0);
    // A short result loops again; only an error other than EINTR gives up.
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    if (n < 0 && errno != EINTR) break;
  }
  // Kernels without getrandom: the library's own non-deterministic source.
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

}  // namespace

// Uniform over the buckets: words in the incomplete last round are drawn again.
std::uint32_t draw_rollout_bucket() {
  // kWords is 2^32 and 2^32 % 100 is 96, so kLimit is 4294967200: each bucket keeps exactly
  // 42949672 words and the top 96 are redrawn.
  constexpr std::uint64_t kWords = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  constexpr std::uint64_t kLimit = kWords - kWords % kRolloutBuckets;
  for (;;) {
    const std::uint32_t word = random_word();
    if (word < kLimit) return word % kRolloutBuckets;
  }
}

std::optional<std::uint32_t> parse_rollout_bucket(std::string_view text) {
  auto json = fw::parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("bucket");
  // Negative and fractional numbers fail this check.
  if (it == json->end() || !it->is_number_unsigned()) return std::nullopt;
  const auto bucket = it->get<std::uint64_t>();
  if (bucket >= kRolloutBuckets) return std::nullopt;
  return static_cast<std::uint32_t>(bucket);
}

std::uint32_t rollout_bucket(const fs::path& data_dir) {
  auto text = read_record(data_dir / kRolloutFile, kMaxRolloutBytes);
  if (!text) {
    // It may be a bucket someone keeps there on purpose: never written over.
    fw::log::warn(kLogTarget, "rollout bucket not read: " + text.error() +
                                  "; it is left as it is, and this run counts as the last bucket");
    return kRolloutBuckets - 1;
  }
  if (*text) {
    if (auto bucket = parse_rollout_bucket(**text)) return *bucket;
  }
  // A missing file or one holding no bucket is replaced with a new draw.
  const std::uint32_t bucket = draw_rollout_bucket();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  auto kept = ec ? std::unexpected(ec.message())
                 : replace_file_durably(data_dir, kRolloutFile, kRolloutTempFile,
                                        "{\n  \"bucket\": " + std::to_string(bucket) + "\n}");
  if (!kept) {
    fw::log::warn(kLogTarget, "could not keep the rollout bucket: " + kept.error());
    return kRolloutBuckets - 1;
  }
  return bucket;
}

}  // namespace web_bundle
