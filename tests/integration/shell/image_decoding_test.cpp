// Page images decoded in the real decoding helper: the pixels come back whole, and a decoder that
// runs past its time or memory budget, or crashes, costs one refused image with its text, leaves no
// process behind and never the caller.
#include "shell/builtins/image_decoding.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kurlo::shell::builtins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(KURLO_BINARY_DIR) / "tests/fixtures/images";

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name << " (the build writes them)";
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::uint64_t kMaxPixels = 4096ull * 4096ull;

// A budget whose time no machine runs out of, for the tests that are about something else.
image_decoder::Budget patient() {
  image_decoder::Budget budget;
  budget.time = 60s;
  budget.processor = 60s;
  return budget;
}

// This process's children that are decoding helpers (the kernel keeps 15 bytes of the name).
std::vector<pid_t> helpers() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(fs::path("/proc") / entry->d_name / "stat");
    std::string line((std::istreambuf_iterator<char>(stat)), {});
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && name == "kurlo-image-dec") out.push_back(pid);
  }
  closedir(proc);
  return out;
}

TEST(ImageDecoding, GivesTheHelpersPixelsAsRgba) {
  struct Case {
    const char* file;
    int width, height;
    std::uint32_t x, y;
    std::array<std::uint8_t, 4> rgba;
  };
  const std::vector<Case> cases = {
      {"png_rgba.png", 3, 2, 1, 0, {0, 255, 0, 128}},
      {"png_4096_rgba.png", 4096, 4096, 4095, 4095, {0, 0, 0, 0}},
      {"jpeg_grey.jpg", 16, 8, 9, 3, {200, 200, 200, 255}},
      {"jpeg_4096_progressive.jpg", 4096, 4096, 96, 32, {255, 0, 0, 255}},
      {"ico_png_entry.ico", 256, 256, 17, 200, {0, 128, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto pixbuf = decode_image(fixture(c.file), kMaxPixels, patient());
    ASSERT_TRUE(pixbuf.has_value()) << pixbuf.error().text;
    GdkPixbuf* p = pixbuf->get();
    EXPECT_EQ(gdk_pixbuf_get_width(p), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(p), c.height);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
    ASSERT_EQ(gdk_pixbuf_get_rowstride(p), c.width * 4);
    const guchar* px = gdk_pixbuf_read_pixels(p) + (std::size_t(c.y) * c.width + c.x) * 4;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(px[k], c.rgba[k], 3) << "channel " << k;
    // The pixels are the shell's own: writing them is allowed and changes nothing elsewhere.
    gdk_pixbuf_get_pixels(p)[0] = 7;
    EXPECT_EQ(gdk_pixbuf_read_pixels(p)[0], 7);
  }
  EXPECT_TRUE(helpers().empty());
}

TEST(ImageDecoding, RefusesWhatRunsPastItsBudgets) {
  struct Case {
    const char* what;
    const char* file;
    image_decoder::Budget budget;
    std::uint64_t max_pixels;
    std::string text;
  };
  image_decoder::Budget no_time = patient(), little_work = patient(), little_memory = patient(),
                        few_scans = patient();
  no_time.time = 1ms;
  little_work.processor = 50ms;
  little_memory.memory_bytes = std::size_t(64) << 20;
  few_scans.max_scans = 9;
  const std::vector<Case> cases = {
      {"a 4096 x 4096 JPEG in 1 ms", "jpeg_4096_progressive.jpg", no_time, kMaxPixels,
       "image decoding time limit reached: this image takes more than 1 ms to decode"},
      // Counted in the helper's own processor time, which no other load on the machine changes.
      {"a 4096 x 4096 JPEG in 50 ms of processor time", "jpeg_4096_progressive.jpg", little_work, kMaxPixels,
       "image decoding time limit reached: this image takes more than 50 ms of processor time to decode"},
      // Its coefficients alone take 96 MiB.
      {"a 4096 x 4096 progressive JPEG in 64 MiB", "jpeg_4096_progressive.jpg", little_memory, kMaxPixels,
       "image decoding memory limit reached: this image needs more than 64 MiB to decode"},
      {"ten scans with nine allowed", "jpeg_progressive.jpg", few_scans, kMaxPixels,
       "image scan limit reached: this JPEG has more than 9 scans"},
      {"the scan bomb", "jpeg_scan_bomb.jpg", patient(), kMaxPixels,
       "image scan limit reached: this JPEG has more than 100 scans"},
      {"fewer pixels than the image has", "png_rgba.png", patient(), 5,
       "image of 3x2 pixels is larger than allowed"},
      {"an SVG", "svg_blur_bomb.svg", patient(), kMaxPixels,
       "cannot decode the image: not a PNG, JPEG or ICO image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pixbuf = decode_image(fixture(c.file), c.max_pixels, c.budget);
    ASSERT_FALSE(pixbuf.has_value());
    EXPECT_EQ(pixbuf.error().text, c.text);
  }
  EXPECT_TRUE(helpers().empty());
}

// A helper that ends by a signal, as a crash or the system's out-of-memory killer would end it.
TEST(ImageDecoding, SurvivesAHelperThatCrashes) {
  // The scan bomb with its scans allowed keeps the helper busy long enough to be found.
  image_decoder::Budget budget = patient();
  budget.max_scans = 100000;
  const auto bomb = fixture("jpeg_scan_bomb.jpg");
  for (int signal : {SIGSEGV, SIGKILL, SIGBUS}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    std::atomic<bool> done = false;
    std::thread killer([&] {
      while (!done) {
        for (pid_t pid : helpers()) kill(pid, signal);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto pixbuf = decode_image(bomb, kMaxPixels, budget);
    done = true;
    killer.join();
    ASSERT_FALSE(pixbuf.has_value());
    EXPECT_EQ(pixbuf.error().text, std::format("cannot decode the image: the image decoder crashed (SIG{})",
                                               sigabbrev_np(signal)));
  }
  EXPECT_TRUE(helpers().empty());
}

}  // namespace
}  // namespace kurlo::shell::builtins
