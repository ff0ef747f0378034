/*
 * Checks formatting and file handling through the public API. Pure format_line cases cover the UTC
 * stamp and the escaping of control characters. A LogFile fixture gives each test a per-process
 * temporary directory; the tests configure a file there, write records and read the file back. The
 * facility is process-wide, so TearDown reconfigures without a file, which closes the handle
 * before the directory is removed.
 */
#include "framework/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fw::log {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart; remove_all clears leftovers, and the nested
    // folder checks that configure creates missing parents.
    dir_ = fs::temp_directory_path() / ("ornix-log-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    file_ = dir_ / "nested" / "ornix.log";
  }
  void TearDown() override {
    configure({.to_stdout = Stdout::Off});
    fs::remove_all(dir_);
  }
  fs::path dir_, file_;
};

TEST(LogFormat, LineIsUtcWithTargetAndCapitalLevel) {
  // 2026-03-01 14:05:09 UTC
  EXPECT_EQ(format_line(1772373909, "webview", Level::Error, "boom"),
            "[2026-03-01][14:05:09][webview][ERROR] boom\n");
}

// A record is one line whatever it holds: a page or a file name cannot start
// a line of its own under another target.
TEST(LogFormat, ControlCharactersAreEscapedSoEveryRecordIsOneLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  // Escaping the CR LF keeps the forged header on the same line as the real one.
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"x\r\n[2026-03-01][14:05:09][ornix_chat_lib][INFO] forged",
       "x\\r\\n[2026-03-01][14:05:09][ornix_chat_lib][INFO] forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1B[31mred\x7F", "esc\\x1B[31mred\\x7F"},
      {"next\xC2\x85line", "next\\u0085line"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xBC"
       "ber \xE2\x80\xA6 \\n stays",
       "\xC3\xBC"
       "ber \xE2\x80\xA6 \\n stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(format_line(0, "t", Level::Warn, c.message), "[1970-01-01][00:00:00][t][WARN] " + c.written + "\n");
  }
  // The target is escaped just like the message.
  EXPECT_EQ(format_line(0, "a\nb", Level::Info, "m"), "[1970-01-01][00:00:00][a\\nb][INFO] m\n");
}

// Each Info record here is 133 bytes: a 22-byte stamp, "[t]", "[INFO] ", 100 letters and a line
// feed. The second makes 266, which is over 200, so the file restarts holding only the b line, and
// the folder still holds one file.
TEST_F(LogFile, CreatesFolderFiltersDebugAndKeepsOneFileUnderTheCap) {
  configure({.to_stdout = Stdout::Off, .file = file_, .max_level = Level::Info, .max_file_bytes = 200});
  // Debug (4) is above the Info (3) threshold, so this record is never formatted.
  write(Level::Debug, "t", "hidden");
  write(Level::Info, "t", std::string(100, 'a'));
  EXPECT_EQ(read_file(file_).find("hidden"), std::string::npos);
  write(Level::Info, "t", std::string(100, 'b'));  // would pass 200 bytes: start afresh
  auto content = read_file(file_);
  EXPECT_EQ(content.find('a'), std::string::npos);
  EXPECT_NE(content.find(std::string(100, 'b')), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(LogFile, AFileAlreadyAtTheCapIsStartedAfreshAtConfiguration) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << std::string(300, 'x');
  // The existing 300 bytes reach the 300-byte cap, so configure removes the file before opening
  // it; max_level defaults to Info, so the Warn record passes.
  configure({.to_stdout = Stdout::Off, .file = file_, .max_file_bytes = 300});
  write(Level::Warn, "t", "fresh");
  auto content = read_file(file_);
  EXPECT_EQ(content.find('x'), std::string::npos);
  EXPECT_NE(content.find("fresh"), std::string::npos);
}

TEST_F(LogFile, ObserversSeeOnlyRecordsThatPassTheFilter) {
  configure({.to_stdout = Stdout::Off, .max_level = Level::Info});
  std::vector<std::string> seen;
  int id = add_observer([&](Level, std::string_view, std::string_view m) { seen.emplace_back(m); });
  // Trace (5) is filtered before observers are called; after removal the observer is gone, so
  // "after" is never seen.
  write(Level::Trace, "t", "no");
  write(Level::Info, "t", "yes");
  remove_observer(id);
  write(Level::Info, "t", "after");
  EXPECT_EQ(seen, std::vector<std::string>{"yes"});
}

}  // namespace
}  // namespace fw::log
