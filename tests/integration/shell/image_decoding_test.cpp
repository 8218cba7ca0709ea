// Page images decoded in the real decoding helper: the pixels come back whole, and a decoder that
// runs past its time or memory budget, or crashes, costs one refused image with its text, leaves no
// process behind and never the caller. A page's decodes run two at a time from a main context that
// goes on with other work, the rest wait their turn within bounds, and they end with their page.
#include "shell/builtins/image_decoding.hpp"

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

#include "shell/builtins/decode_queue.hpp"
#include "support/process.hpp"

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

// This process's decoding helpers, ended ones not yet reaped included.
std::vector<pid_t> helpers() { return test::children_named(image_decoder::kHelperName); }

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

// A main context of the test's own, iterated until `done` or the deadline.
struct Loop {
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context{g_main_context_new(),
                                                                         g_main_context_unref};
  template <class F>
  bool run_until(F&& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(context.get(), FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

std::vector<pid_t> stop_helpers(std::size_t count) {
  return test::stop_children_named(image_decoder::kHelperName, count);
}

TEST(DecodeQueue, DecodesTwoAtOnceAndTheOthersInTheirTurn) {
  Loop loop;
  DecodeQueue queue(patient(), loop.context.get());
  const auto png = fixture("png_rgba.png");
  std::vector<int> started, answered;
  std::size_t most_helpers = 0;
  for (int i = 0; i < 6; ++i) {
    auto added = queue.add(
        png,
        [&, i] {
          started.push_back(i);
          return kMaxPixels;
        },
        [&, i](Decoded decoded) {
          ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
          EXPECT_EQ(gdk_pixbuf_get_width(decoded->get()), 3);
          most_helpers = std::max(most_helpers, helpers().size());
          answered.push_back(i);
        });
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  // Nothing is waited for while the images are handed over.
  EXPECT_EQ(queue.running(), 2u);
  EXPECT_EQ(queue.waiting(), 4u);
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  most_helpers = helpers().size();
  ASSERT_TRUE(loop.run_until([&] {
    most_helpers = std::max(most_helpers, helpers().size());
    return answered.size() == 6;
  }));
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_LE(most_helpers, 2u);
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_TRUE(helpers().empty());
}

// What waits is bounded in number and in bytes, each refused with the text naming its limit, and
// what no helper needs to see is refused at once.
TEST(DecodeQueue, RefusesImagesPastWhatMayWait) {
  Loop loop;
  const auto big = fixture("jpeg_4096_progressive.jpg");
  const std::string count_text =
      "image decoding queue limit reached: this page already has 64 images waiting to be decoded";
  const std::string bytes_text =
      "image decoding queue limit reached: the images this page has waiting to be decoded would hold "
      "more than 67108864 bytes";
  int answers = 0;
  auto count = [&](Decoded) { ++answers; };
  auto any = [] { return kMaxPixels; };
  {
    DecodeQueue queue(patient(), loop.context.get());
    for (int i = 0; i < 2 + 64; ++i) ASSERT_TRUE(queue.add(big, any, count).has_value()) << i;
    auto refused = queue.add(big, any, count);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), count_text);
  }
  {
    DecodeQueue queue(patient(), loop.context.get());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(queue.add(big, any, count).has_value());
    // PNG files padded to a size: what follows their end is never read.
    auto padded = [png = fixture("png_rgba.png")](std::size_t size) {
      std::vector<std::uint8_t> out(size);
      std::copy(png.begin(), png.end(), out.begin());
      return out;
    };
    ASSERT_TRUE(queue.add(padded(32u << 20), any, count).has_value());
    ASSERT_TRUE(queue.add(padded((32u << 20) - big.size()), any, count).has_value());
    ASSERT_TRUE(queue.add(big, any, count).has_value());
    auto refused = queue.add(fixture("png_rgba.png"), any, count);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), bytes_text);
    EXPECT_EQ(queue.waiting(), 3u);
  }
  {
    // What no helper needs to see is refused at once, even behind a full queue.
    DecodeQueue queue(patient(), loop.context.get());
    for (int i = 0; i < 2 + 64; ++i) ASSERT_TRUE(queue.add(big, any, count).has_value()) << i;
    auto gif = queue.add(fixture("other.gif"), any, count);
    ASSERT_FALSE(gif.has_value());
    EXPECT_EQ(gif.error(), "cannot decode the image: not a PNG, JPEG or ICO image");
    auto bomb = queue.add(fixture("jpeg_scan_bomb.jpg"), any, count);
    ASSERT_FALSE(bomb.has_value());
    EXPECT_EQ(bomb.error(), "image scan limit reached: this JPEG has more than 100 scans");
  }
  // The queues went with their images: none was answered, and every helper is gone.
  EXPECT_EQ(answers, 0);
  EXPECT_TRUE(loop.run_until([] { return helpers().empty(); }));
}

// A page that goes takes its decodes with it: the running helpers are killed (stopped, they would
// never end otherwise), the waiting images never start, and nothing is answered.
TEST(DecodeQueue, EndsItsHelpersWhenItGoes) {
  Loop loop;
  const auto big = fixture("jpeg_4096_progressive.jpg");
  int started = 0, answered = 0;
  auto queue = std::make_unique<DecodeQueue>(patient(), loop.context.get());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(queue
                    ->add(
                        big,
                        [&] {
                          ++started;
                          return kMaxPixels;
                        },
                        [&](Decoded) { ++answered; })
                    .has_value());
  ASSERT_EQ(stop_helpers(2).size(), 2u);
  queue.reset();
  EXPECT_TRUE(loop.run_until([] { return helpers().empty(); })) << "the stopped helpers are still there";
  EXPECT_EQ(started, 2);
  EXPECT_EQ(answered, 0);
}

// The time limit counts from the start of each image's own decoding: an image that waited behind
// two that ran into the limit is still decoded.
TEST(DecodeQueue, CountsTheTimeLimitFromTheStartOfEachDecoding) {
  Loop loop;
  image_decoder::Budget budget = patient();
  budget.time = 3s;
  DecodeQueue queue(budget, loop.context.get());
  std::vector<std::string> answers(3);
  int answered = 0;
  const auto big = fixture("jpeg_4096_progressive.jpg");
  const auto small = fixture("png_rgba.png");
  const auto added = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(queue
                    .add(
                        i < 2 ? big : small, [] { return kMaxPixels; },
                        [&, i](Decoded d) {
                          answers[i] = d ? "3x2" : d.error().text;
                          ++answered;
                        })
                    .has_value());
  ASSERT_EQ(stop_helpers(2).size(), 2u);
  ASSERT_TRUE(loop.run_until([&] { return answered == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - added, budget.time);
  const std::string limit = "image decoding time limit reached: this image takes more than 3000 ms to decode";
  EXPECT_EQ(answers, (std::vector<std::string>{limit, limit, "3x2"}));
  EXPECT_TRUE(helpers().empty());
}

}  // namespace
}  // namespace kurlo::shell::builtins
