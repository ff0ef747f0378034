#include "shell/downloads.h"

#include <fstream>

#include <gtest/gtest.h>

#include "framework/testing/fake_app.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ornix-downloads-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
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
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& name : c.existing) {
      if (name == "dir")
        fs::create_directory(dir_ / name);
      else
        touch(name);
    }
    EXPECT_EQ(unique_path(dir_ / c.proposed), dir_ / c.expected) << c.proposed;
  }
}

TEST_F(UniquePath, TheWebViewProposalNumbersAtTheFirstDot) {
  touch("archive.tar.gz");
  touch("archive (1).tar.gz");
  touch("notes");
  EXPECT_EQ(free_proposal(dir_ / "archive.tar.gz"), dir_ / "archive (2).tar.gz");
  EXPECT_EQ(free_proposal(dir_ / "notes"), dir_ / "notes (1)");
  EXPECT_EQ(free_proposal(dir_ / "fresh.pdf"), dir_ / "fresh.pdf");
}

TEST(LossyUtf8, ReplacesEachInvalidByte) {
  struct Case {
    std::string in, out;
  };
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
  fw::DownloadEvent started(const std::string& url, const std::string& name) {
    fw::DownloadEvent e{
        .kind = fw::DownloadEvent::Kind::Started, .url = url, .destination = dir_ / name, .window = window_};
    EXPECT_TRUE(handle_download(*downloads_, e));
    return e;
  }
  void finished(const std::string& url, std::optional<fs::path> path, bool success) {
    fw::DownloadEvent e{.kind = fw::DownloadEvent::Kind::Finished,
                        .url = url,
                        .path = std::move(path),
                        .success = success,
                        .window = window_};
    EXPECT_TRUE(handle_download(*downloads_, e));
  }
  static std::string result(const std::string& json) {
    return "window.__ORNIX_NATIVE_DOWNLOAD__ && window.__ORNIX_NATIVE_DOWNLOAD__(" + json + ")";
  }

  std::shared_ptr<fw::testing::FakeApp> app_ = fw::testing::FakeApp::create();
  std::shared_ptr<fw::testing::FakeWindow> window_ = app_->add_window("main");
  std::shared_ptr<Downloads> downloads_ = std::make_shared<Downloads>();
};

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

TEST_F(DownloadFlow, RevealGoesToTheFileManagerForKnownIdsOnly) {
  auto missing = native_reveal_download(*app_, *downloads_, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "unknown download");

  finished("https://w.example/x", dir_ / "x.pdf", false);
  finished("https://w.example/y", dir_ / "y.pdf", true);
  EXPECT_TRUE(native_reveal_download(*app_, *downloads_, 0).has_value());
  EXPECT_FALSE(native_reveal_download(*app_, *downloads_, 1).has_value());
  EXPECT_EQ(app_->fake_opener().revealed, (std::vector<fs::path>{dir_ / "y.pdf"}));

  app_->fake_opener().reveal_error = "No such file or directory";
  auto failed = native_reveal_download(*app_, *downloads_, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
}  // namespace shell
