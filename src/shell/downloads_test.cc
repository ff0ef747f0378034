/*
 * Checks the download helpers against a real temporary folder. unique_path and free_proposal
 * number taken names at the last or the first dot. safe_file_name and lossy_utf8 clean suggested
 * names. handle_download, driven on a FakeApp window, carries a download from Started, where its
 * destination is chosen, to Finished, where a script runs in the window. A Started event files its
 * destination in Downloads' pending list under its URL, and the matching Finished event takes it
 * back. In these tests only a successful download with a path gets an id that
 * native_reveal_download later accepts.
 */
#include "shell/downloads.h"

#include <fstream>

#include <gtest/gtest.h>

#include "framework/testing/fake_app.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty folder under the system temp directory, named by the run's random
// seed and the test name, so tests and runs do not share files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ornix-downloads-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing the folder first clears anything left by an earlier run with the same seed and
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes one byte so the entry exists as a regular file; the functions under test only ask
  // whether something is there.
  void touch(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

using UniquePath = TempDir;

TEST_F(UniquePath, NumbersTakenNamesAtTheLastDot) {
  struct Case {
    std::vector<std::string> existing;
    std::string proposed;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"notes"}, "notes", "notes (1)"},
      {{"a.\xff"}, "a.\xff", "a (1)"},                         // extension not UTF-8: dropped
      {{"\xfe\xff.pdf"}, "\xfe\xff.pdf", "download (1).pdf"},  // stem not UTF-8
      {{"dir"}, "dir", "dir (1)"},                             // any entry counts, not only files
  };
  for (const auto& c : cases) {
    // The folder is emptied for each case, so a row's existing list is everything in it and
    // earlier rows cannot shift the numbering.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& name : c.existing) {
      // The one name "dir" is made a folder, to show that a directory makes a name taken just as a
      // file does.
      if (name == "dir")
        fs::create_directory(dir_ / name);
      else
        touch(name);
    }
    EXPECT_EQ(unique_path(dir_ / c.proposed), dir_ / c.expected) << c.proposed;
  }
}

// With archive.tar.gz and archive (1).tar.gz both taken, first-dot numbering moves on to (2),
// while the free fresh.pdf comes back unchanged.
TEST_F(UniquePath, TheWebViewProposalNumbersAtTheFirstDot) {
  touch("archive.tar.gz");
  touch("archive (1).tar.gz");
  touch("notes");
  EXPECT_EQ(free_proposal(dir_ / "archive.tar.gz"), dir_ / "archive (2).tar.gz");
  EXPECT_EQ(free_proposal(dir_ / "notes"), dir_ / "notes (1)");
  EXPECT_EQ(free_proposal(dir_ / "fresh.pdf"), dir_ / "fresh.pdf");
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SafeFileName, ControlCharactersAndOverlongNames) {
  const std::string umlaut = "\xC3\xBC", cyrillic = "\xD0\x96", euro = "\xE2\x82\xAC";
  struct Case {
    std::string suggested;
    std::string name;
  };
  // Trim arithmetic against the 255-byte limit: 300 a's plus .pdf keeps 251 a's (251 + 4 = 255).
  // Two-byte Cyrillic letters keep 125 (250 + 5 = 255). Three-byte euro signs keep 83 (249 + 4 =
  // 253), because 84 would make 256.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\nb\r\t.pdf", "a_b__.pdf"},
      {std::string("nul\0.txt", 8), "nul_.txt"},
      {"esc\x1B\x7F\xC2\x85.txt", "esc___.txt"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {repeat("a", 300) + ".pdf", repeat("a", 251) + ".pdf"},
      {repeat(umlaut, 200) + ".pdf", repeat(umlaut, 125) + ".pdf"},        // 254 bytes: no half character
      {repeat(cyrillic, 130) + ".docx", repeat(cyrillic, 125) + ".docx"},  // 255 bytes
      {repeat(euro, 100) + ".txt", repeat(euro, 83) + ".txt"},             // 253 bytes
      {"." + repeat("a", 300), "." + repeat("a", 254)},                    // a dot file has no extension
      {"a." + repeat("b", 300), "a." + repeat("b", 253)},                  // nor has a name with a long tail
      {repeat("a", 255), repeat("a", 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested.substr(0, 40));
    const auto name = safe_file_name(c.suggested);
    EXPECT_EQ(name, c.name);
    // Whatever the case, no result may go over 255 bytes.
    EXPECT_LE(name.size(), 255u);
  }
}

TEST_F(UniquePath, NumberedCopiesOfLongNamesFitTheFileSystem) {
  const std::string umlaut = "\xC3\xBC";
  struct Case {
    std::string name;
    std::string first_copy;  // unique_path, numbered at the last dot
    std::string proposal;    // free_proposal, numbered at the first dot
  };
  // A copy adds the 4 bytes of " (1)", so 251 a's shrink to 247. Two-byte umlauts leave at most
  // 247 stem bytes, and cutting between characters keeps 123 (246 bytes). The r.x name is 248
  // bytes and its copy, at 252, fits without shortening, so both numberings agree on it.
  const Case cases[] = {
      {repeat("a", 251) + ".pdf", repeat("a", 247) + " (1).pdf", repeat("a", 247) + " (1).pdf"},
      {repeat("a", 252) + ".gz", repeat("a", 248) + " (1).gz", repeat("a", 248) + " (1).gz"},
      {repeat(umlaut, 125) + ".pdf", repeat(umlaut, 123) + " (1).pdf", repeat(umlaut, 123) + " (1).pdf"},
      {"r" + repeat(".x", 120) + ".tar.gz", "r" + repeat(".x", 120) + ".tar (1).gz",
       "r" + repeat(".x", 120) + ".tar (1).gz"},
      {repeat("a", 255), repeat("a", 251) + " (1)", repeat("a", 251) + " (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    touch(c.name);
    ASSERT_TRUE(fs::exists(dir_ / c.name));
    const auto first = unique_path(dir_ / c.name);
    EXPECT_EQ(first, dir_ / c.first_copy);
    EXPECT_EQ(free_proposal(dir_ / c.name), dir_ / c.proposal);
    // Creating the first copy forces the next call onto another name, which must still fit in 255
    // bytes.
    touch(first.filename().string());
    ASSERT_TRUE(fs::exists(first));  // the copy can really be made
    const auto second = unique_path(dir_ / c.name);
    EXPECT_NE(second, first);
    EXPECT_LE(second.filename().string().size(), 255u);
  }
}

TEST(LossyUtf8, ReplacesEachInvalidByte) {
  struct Case {
    std::string in, out;
  };
  // Each invalid byte gets its own U+FFFD: the lone lead byte gives one, the three surrogate bytes
  // three, and the two overlong bytes two.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e.txt",
       "Gr\xc3\xbc\xc3\x9f"
       "e.txt"},
      {"a\xff.pdf", "a\xef\xbf\xbd.pdf"},
      {"\xc3", "\xef\xbf\xbd"},                                  // truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong slash
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

class DownloadFlow : public TempDir {
 protected:
  // Returns the event because the hook rewrites its destination in place; the tests read the
  // chosen name from there.
  fw::DownloadEvent started(const std::string& url, const std::string& name) {
    fw::DownloadEvent e{
        .kind = fw::DownloadEvent::Kind::Started, .url = url, .destination = dir_ / name, .window = window_};
    EXPECT_TRUE(handle_download(*downloads_, e));
    return e;
  }
  // With no path, the hook falls back to the pending entry of the URL.
  void finished(const std::string& url, std::optional<fs::path> path, bool success) {
    fw::DownloadEvent e{.kind = fw::DownloadEvent::Kind::Finished,
                        .url = url,
                        .path = std::move(path),
                        .success = success,
                        .window = window_};
    EXPECT_TRUE(handle_download(*downloads_, e));
  }
  static std::string result(const std::string& json) {
    // The && guard means the call does nothing when the page has not defined its receiver.
    return "window.__ORNIX_NATIVE_DOWNLOAD__ && window.__ORNIX_NATIVE_DOWNLOAD__(" + json + ")";
  }

  std::shared_ptr<fw::testing::FakeApp> app_ = fw::testing::FakeApp::create();
  std::shared_ptr<fw::testing::FakeWindow> window_ = app_->add_window("main");
  std::shared_ptr<Downloads> downloads_ = std::make_shared<Downloads>();
};

// report.pdf exists, so the first Started event moves to report (1).pdf. Files are only ever
// touched, never downloaded here, so the second proposal is the same name.
TEST_F(DownloadFlow, ResultsReachThePageWithIdsOnlyForSuccesses) {
  touch("report.pdf");
  auto first = started("blob:ornix://localhost/1", "report.pdf");
  EXPECT_EQ(first.destination, dir_ / "report (1).pdf");
  auto second = started("blob:ornix://localhost/2", "report.pdf");
  // Nothing was written yet, so the proposal is the same; a file that appears
  // in the meantime is what unique_path guards against.
  EXPECT_EQ(second.destination, dir_ / "report (1).pdf");

  finished("blob:ornix://localhost/2", std::nullopt, false);  // path from the pending list
  finished("blob:ornix://localhost/1", dir_ / "report (1).pdf", true);
  finished("blob:ornix://localhost/9", std::nullopt, true);  // never started, no path

  // Results come in finish order. URL 2 failed and gets no id. URL 1 succeeded with a path and
  // gets id 0, the first finished entry. URL 9 has neither a pending entry nor a path, so its name
  // is empty and it gets no id.
  EXPECT_EQ(
      window_->scripts(),
      (std::vector<std::string>{
          result(
              R"({"fileName":"report (1).pdf","id":null,"location":"downloads","revealable":false,"success":false})"),
          result(R"({"fileName":"report (1).pdf","id":0,"location":"downloads","revealable":true,"success":true})"),
          // revealable mirrors success even without an id
          result(R"({"fileName":"","id":null,"location":"downloads","revealable":true,"success":true})"),
      }));
}

// Two downloads from one URL: pending entries are taken in start order, so the first Finished
// event gets a.txt (id 0) and the second gets a (1).txt (id 1). The touch between the starts is
// what makes the second proposal a numbered one.
TEST_F(DownloadFlow, FinishedEventsTakeTheFirstPendingEntryOfTheirUrl) {
  started("https://w.example/a", "a.txt");
  touch("a.txt");
  started("https://w.example/a", "a.txt");  // same source again: a (1).txt
  finished("https://w.example/a", std::nullopt, true);
  finished("https://w.example/a", std::nullopt, true);
  ASSERT_EQ(window_->scripts().size(), 2u);
  EXPECT_NE(window_->scripts()[0].find(R"("fileName":"a.txt","id":0)"), std::string::npos);
  EXPECT_NE(window_->scripts()[1].find(R"("fileName":"a (1).txt","id":1)"), std::string::npos);
}

// The folder does not exist before the hook runs. The 9-byte line_feed plus .pdf leaves 242 bytes,
// so 121 of the 200 two-byte letters stay (9 + 242 + 4 = 255).
TEST_F(DownloadFlow, AMissingDownloadsFolderIsCreatedAndHostileNamesAreMadeSafe) {
  const auto folder = dir_ / "configured" / "Downloads";
  fw::DownloadEvent e{.kind = fw::DownloadEvent::Kind::Started,
                      .url = "blob:ornix://localhost/1",
                      .destination = folder / ("line\nfeed" + repeat("\xD0\x96", 200) + ".pdf"),
                      .window = window_};
  EXPECT_TRUE(handle_download(*downloads_, e));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(e.destination, folder / ("line_feed" + repeat("\xD0\x96", 121) + ".pdf"));
  std::ofstream(e.destination) << "x";
  EXPECT_TRUE(fs::exists(e.destination));
}

TEST_F(DownloadFlow, RevealGoesToTheFileManagerForKnownIdsOnly) {
  std::vector<std::string> shown;
  auto record = [&shown](std::expected<void, std::string> done) { shown.push_back(done ? "shown" : done.error()); };
  auto missing = native_reveal_download(*app_, *downloads_, 0, record);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "unknown download");

  finished("https://w.example/x", dir_ / "x.pdf", false);
  finished("https://w.example/y", dir_ / "y.pdf", true);
  EXPECT_TRUE(native_reveal_download(*app_, *downloads_, 0, record).has_value());
  EXPECT_FALSE(native_reveal_download(*app_, *downloads_, 1, record).has_value());
  EXPECT_EQ(app_->fake_opener().revealed, (std::vector<fs::path>{dir_ / "y.pdf"}));

  app_->fake_opener().reveal_error = "No such file or directory";
  EXPECT_TRUE(native_reveal_download(*app_, *downloads_, 0, record).has_value());
  EXPECT_EQ(shown, (std::vector<std::string>{"shown", "No such file or directory"}));
}

}  // namespace
}  // namespace shell
