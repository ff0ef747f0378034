// Text from native callbacks arrives as bytes that may not be valid UTF-8; the
// shell repairs it instead of refusing it, and trims with the Unicode notion
// of white space rather than the ASCII one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fw {

namespace utf8_detail {

inline bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length
// of its maximal ill-formed prefix (at least 1).
inline std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (in(b0, 0xC2, 0xDF))
    need = 1;
  else if (b0 == 0xE0)
    need = 2, lo = 0xA0;
  else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF))
    need = 2;
  else if (b0 == 0xED)
    need = 2, hi = 0x9F;
  else if (b0 == 0xF0)
    need = 3, lo = 0x90;
  else if (in(b0, 0xF1, 0xF3))
    need = 3;
  else if (b0 == 0xF4)
    need = 3, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i + j]);
    if (!(j == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF))) break;
  }
  if (j > need) return need + 1;
  bad = j;
  return 0;
}

inline std::uint32_t decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0;
  std::uint32_t cp = b0 & (s.size() == 2 ? 0x1Fu : s.size() == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3Fu);
  return cp;
}

inline bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace utf8_detail

// Valid UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_detail::sequence(s, i, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

inline std::string utf8_lossy(const char* s) { return s == nullptr ? std::string() : utf8_lossy(std::string_view(s)); }

// At most `max` bytes of `s`, cut back to the start of a character, followed
// by "…" when anything was cut.
inline std::string shortened(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0u) == 0x80u) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

// Removes leading and trailing characters with the White_Space property from
// valid UTF-8.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_detail::sequence(s, begin, bad);
    if (n == 0 || !utf8_detail::is_white_space(utf8_detail::decode(s.substr(begin, n)))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    std::size_t n = utf8_detail::sequence(s, start, bad);
    if (n != end - start || !utf8_detail::is_white_space(utf8_detail::decode(s.substr(start, n)))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace fw
