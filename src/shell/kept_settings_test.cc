/*
 * Checks the kept settings from parsing to the disk: which texts parse_print_setup and
 * parse_window_state accept and with what error, that formatted records parse back equal, that a
 * kept size never goes below the window's minimum, and how KeptSettings treats its data folder.
 * The file tests use a fresh mkdtemp folder and a log observer that collects every message, so a
 * test can check both the files left behind and the exact warnings. flush is called before each
 * check on the disk because writes happen in the background.
 */
#include "shell/kept_settings.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/log.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// A valid record, also the first case: A5 paper is 148 by 210 mm.
constexpr const char* kA5Landscape =
    R"({"printer": "Office", "paper": {"name": "iso_a5", "widthMm": 148, "heightMm": 210}, "orientation": "landscape"})";

TEST(PrintSetupRecord, ReadsOnlyWhatItCanUse) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
  } cases[] = {
      {kA5Landscape, nullptr},
      {R"({"printer": "", "paper": {"name": "custom 1", "widthMm": 1, "heightMm": 10000}, "orientation": "reverse-portrait", "later": 1})",
       nullptr},
      {R"({"printer": "Office", "orientation": "portrait"})", "no \"paper\""},
      {R"({"printer": 5, "paper": {"name": "a", "widthMm": 1, "heightMm": 1}, "orientation": "portrait"})",
       "\"printer\" is not a text"},
      {R"({"printer": "a\nb", "paper": {"name": "a", "widthMm": 1, "heightMm": 1}, "orientation": "portrait"})",
       "\"printer\" is not a printer name"},
      {R"({"printer": "p", "paper": {"name": "", "widthMm": 1, "heightMm": 1}, "orientation": "portrait"})",
       "\"name\" is not a paper name"},
      {R"({"printer": "p", "paper": {"name": "a", "widthMm": 0.5, "heightMm": 1}, "orientation": "portrait"})",
       "\"widthMm\" is not between 1 and 10000"},
      {R"({"printer": "p", "paper": {"name": "a", "widthMm": 1, "heightMm": 1e300}, "orientation": "portrait"})",
       "\"heightMm\" is not between 1 and 10000"},
      {R"({"printer": "p", "paper": {"name": "a", "widthMm": "1", "heightMm": 1}, "orientation": "portrait"})",
       "\"widthMm\" is not a number"},
      {R"({"printer": "p", "paper": {"name": "a", "widthMm": 1, "heightMm": 1}, "orientation": "sideways"})",
       "\"orientation\" is not an orientation"},
      {R"({"printer": "p", "printer": "q", "paper": {"name": "a", "widthMm": 1, "heightMm": 1}, "orientation": "portrait"})",
       nullptr},  // duplicate key: refused by the reader (checked below)
      {"[1]", "not a JSON object"},
  };
  // The duplicate-key case carries a null error yet must fail, because the JSON reader refuses
  // repeated keys, so it is checked apart from the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_print_setup(c.text);
    if (std::string(c.text).find("\"printer\": \"q\"") != std::string::npos) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // 300 unclosed brackets are refused, and a 257-byte printer name is one over the 256-byte limit.
  EXPECT_FALSE(parse_print_setup(std::string(300, '[')).has_value());
  EXPECT_FALSE(
      parse_print_setup(std::string(R"({"printer": ")") + std::string(257, 'p') +
                        R"(", "paper": {"name": "a", "widthMm": 1, "heightMm": 1}, "orientation": "portrait"})")
          .has_value());
}

// The printer name has a quote and non-ASCII letters and the paper has fractional millimetres, so
// formatting must escape and keep them for every orientation.
TEST(PrintSetupRecord, WhatIsWrittenReadsBackTheSame) {
  for (auto orientation : {fw::PageOrientation::Portrait, fw::PageOrientation::Landscape,
                           fw::PageOrientation::ReversePortrait, fw::PageOrientation::ReverseLandscape}) {
    fw::PrintSetup setup{.printer = "Bürodrucker \"2\"",
                         .paper = {.name = "na_letter", .width_mm = 215.9, .height_mm = 279.4},
                         .orientation = orientation};
    auto back = parse_print_setup(format_print_setup(setup));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, setup);
  }
}

TEST(WindowStateRecord, ReadsSizesAWindowCanHave) {
  struct Case {
    const char* text;
    std::optional<fw::WindowGeometry> state;
  } cases[] = {
      {R"({"width": 1000, "height": 700, "maximized": true})", fw::WindowGeometry{1000, 700, true}},
      {R"({"width": 32768, "height": 1, "maximized": false})", fw::WindowGeometry{32768, 1, false}},
      {R"({"width": 0, "height": 700, "maximized": false})", std::nullopt},
      {R"({"width": -5, "height": 700, "maximized": false})", std::nullopt},
      {R"({"width": 32769, "height": 700, "maximized": false})", std::nullopt},
      {R"({"width": 1000.5, "height": 700, "maximized": false})", std::nullopt},
      {R"({"width": 1000, "height": 700, "maximized": 1})", std::nullopt},
      {R"({"width": 1000, "height": 700})", std::nullopt},
      {R"({"width": 1000, "width": 900, "height": 700, "maximized": false})", std::nullopt},
      {"", std::nullopt},
  };
  // Both ends, 1 and 32768, are accepted. Zero, -5, 32769, a fraction, a numeric maximized, a
  // missing field, a repeated key and empty text are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_window_state(c.text);
    EXPECT_EQ(got.has_value(), c.state.has_value());
    if (got && c.state) {
      EXPECT_EQ(*got, *c.state);
    }
  }
  fw::WindowGeometry kept{1400, 900, true};
  EXPECT_EQ(parse_window_state(format_window_state(kept)).value(), kept);
}

// 300x200 is raised to the 760x560 minimum, while 1600x1000 is above it and kept as it is.
TEST(WindowStateRecord, NeverBelowTheMinimumSize) {
  fw::WindowDef def{.label = "main", .width = 1280, .height = 840, .min_width = 760, .min_height = 560};
  auto small = with_window_state(def, {.width = 300, .height = 200, .maximized = false});
  EXPECT_EQ(small.width, 760);
  EXPECT_EQ(small.height, 560);
  EXPECT_EQ(small.start, fw::WindowStart::Normal);
  auto big = with_window_state(def, {.width = 1600, .height = 1000, .maximized = true});
  EXPECT_EQ(big.width, 1600);
  EXPECT_EQ(big.height, 1000);
  EXPECT_EQ(big.start, fw::WindowStart::Maximized);
}

class KeptSettingsFiles : public ::testing::Test {
 protected:
  // mkdtemp makes a unique empty folder, and the observer keeps the text of every log message.
  void SetUp() override {
    char name[] = "/tmp/ornix-kept-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    observer_ =
        fw::log::add_observer([this](fw::log::Level, std::string_view, std::string_view m) { lines_.emplace_back(m); });
  }
  void TearDown() override {
    fw::log::remove_observer(observer_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  int observer_ = 0;
  std::vector<std::string> lines_;
};

// The first instance finds no files and logs nothing about that. Its flush comes before it goes
// out of scope, so the second instance reads what it wrote.
TEST_F(KeptSettingsFiles, AChoiceIsTheNextLaunchsDefault) {
  fw::PrintSetup chosen{.printer = "Print to File",
                        .paper = {.name = "iso_a5", .width_mm = 148, .height_mm = 210},
                        .orientation = fw::PageOrientation::Landscape};
  {
    KeptSettings first(dir_);
    EXPECT_FALSE(first.print_setup().has_value());
    EXPECT_FALSE(first.window_state().has_value());
    first.remember_print_setup(chosen);
    first.remember_window_state({.width = 1000, .height = 700, .maximized = true});
    first.flush();
  }
  KeptSettings next(dir_);
  EXPECT_EQ(next.print_setup(), chosen);
  EXPECT_EQ(next.window_state(), (fw::WindowGeometry{1000, 700, true}));
  EXPECT_TRUE(lines_.empty());
  // No temporary file is left beside the record after the write.
  EXPECT_FALSE(fs::exists(dir_ / "print-settings.json.tmp"));
}

TEST_F(KeptSettingsFiles, WhatIsNotASmallRecordIsIgnoredAndLeftInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* line;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "ignoring window-state.json: it is not a regular file; it is left as it is"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "ignoring window-state.json: it is not a regular file; it is left as it is"},
      {"large", [](const fs::path& p) { std::ofstream(p) << std::string(5000, ' ') << "{}"; },
       "ignoring window-state.json: it is larger than 4096 bytes; it is left as it is"},
      {"garbage", [](const fs::path& p) { std::ofstream(p) << R"({"width": "wide"})"; },
       "ignoring window-state.json: \"width\" is not a whole number from 1 to 32768; it is left as it is"},
  };
  // Each case puts something unusable where the window record goes and expects exactly one warning
  // saying why.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kWindowStateFile);
    c.make(dir_ / kWindowStateFile);
    // The entry's type is taken before and after, so a replaced or removed entry would show as a
    // different type.
    const auto type = fs::symlink_status(dir_ / kWindowStateFile).type();
    lines_.clear();
    KeptSettings kept(dir_);
    EXPECT_FALSE(kept.window_state().has_value());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.line);
    // Neither read nor written over: the person's file stays as it was.
    kept.remember_window_state({.width = 900, .height = 700, .maximized = false});
    kept.flush();
    EXPECT_EQ(fs::symlink_status(dir_ / kWindowStateFile).type(), type);
  }
}

// What the print dialog hands back is not checked by anyone before it is
// kept: a choice the next launch would refuse is not written, or it would
// stay in place, refused, and no later choice would ever be kept again.
TEST_F(KeptSettingsFiles, AChoiceTheNextLaunchWouldRefuseIsNotWritten) {
  const fw::PrintSetup a4{.printer = "Office",
                          .paper = {.name = "iso_a4", .width_mm = 210, .height_mm = 297},
                          .orientation = fw::PageOrientation::Portrait};
  // An 80-byte paper name is over 64, 0.2 mm is under 1, and a line break is a control byte, so
  // parse would refuse each.
  struct Case {
    const char* name;
    fw::PrintSetup chosen;
  } cases[] = {
      {"a custom paper named at length",
       {.printer = "Office", .paper = {.name = std::string(80, 'c'), .width_mm = 100, .height_mm = 100}}},
      {"a paper below a millimetre",
       {.printer = "Office", .paper = {.name = "tiny", .width_mm = 0.2, .height_mm = 100}}},
      {"a printer name with a line break", {.printer = "Office\nLab", .paper = a4.paper}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kPrintSettingsFile);
    {
      // a4 is written first so a usable record exists. lines_ is cleared after it so only the
      // refusal warning counts.
      KeptSettings kept(dir_);
      kept.remember_print_setup(a4);
      kept.flush();
      lines_.clear();
      kept.remember_print_setup(c.chosen);
      kept.flush();
      // This run still starts the next print from it.
      EXPECT_EQ(kept.print_setup(), c.chosen);
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_TRUE(lines_[0].starts_with("not keeping the print settings: ")) << lines_[0];
    }
    // The next launch reads the last record it can use, and keeps later choices.
    KeptSettings next(dir_);
    // The next instance reads a4 and, since that record was never refused, overwrites it with a
    // later choice.
    EXPECT_EQ(next.print_setup(), a4);
    fw::PrintSetup later = a4;
    later.orientation = fw::PageOrientation::Landscape;
    next.remember_print_setup(later);
    next.flush();
    EXPECT_EQ(KeptSettings(dir_).print_setup(), later);
  }

  lines_.clear();
  KeptSettings kept(dir_);
  // 40000 is over the 32768 maximum, so nothing is written and no file appears.
  kept.remember_window_state({.width = 40000, .height = 700, .maximized = false});
  kept.flush();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("not keeping the window's size: ")) << lines_[0];
  EXPECT_FALSE(fs::exists(dir_ / kWindowStateFile));
}

}  // namespace
}  // namespace shell
