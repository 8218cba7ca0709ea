/*
 * Checks how monitor identification places its overlay windows and how concurrent identify calls
 * are merged. overlay_position centres a fixed-size overlay on a monitor without rounding or
 * clamping. overlay_spec wraps that position into a borderless, always-on-top popup description
 * that is numbered from one. IdentifyGate lets calls that arrive while an identification is under
 * way share its result instead of showing the numbers again. The gate tests hold the first show
 * open with a promise, so the other calls are sure to arrive during it.
 */
#include "customer_display/identify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "customer_display/identify_gate.hpp"

namespace kurlo::display {
namespace {

// The overlay is 360x240 and is placed at x + (width - 360) / 2, y + (height - 240) / 2. Monitor C
// gives (1365 - 360) / 2 = 502.5, kept unrounded. D gives -767 + 263.5 = -503.5. E is smaller than
// the overlay and gives -20, -20 rather than being clamped to the monitor.
TEST(OverlayPosition, CentredUnroundedUnclamped) {
  struct Case {
    MonitorInfo monitor;
    double left, top;
  };
  const std::vector<Case> cases = {
      {{"A", 1920, 1080, 1920, 0}, 2700, 420}, {{"B", 1366, 768, -1366, 0}, -863, 264},
      {{"C", 1365, 768, 0, 0}, 502.5, 264},    {{"D", 1024, 767, 0, -767}, 332, -503.5},
      {{"E", 320, 200, 0, 0}, -20, -20},
  };
  for (const auto& c : cases) {
    auto [left, top] = overlay_position(c.monitor);
    EXPECT_DOUBLE_EQ(left, c.left) << c.monitor.name;
    EXPECT_DOUBLE_EQ(top, c.top) << c.monitor.name;
  }
}

// Index 10 gives the label "identify-10" but the number 11, which reaches the embedded page
// through an init script. Index 0 shows 1. The position is the one overlay_position gives for the
// same monitor.
TEST(OverlaySpec, NumberedFromOneOnTheEmbeddedPage) {
  auto spec = overlay_spec(10, {"X", 1365, 768, 0, 0});
  EXPECT_EQ(spec.label, "identify-10");
  EXPECT_EQ(spec.title, "Identificar monitor");
  EXPECT_EQ(spec.url, "identificar.html");
  EXPECT_FALSE(spec.external);
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{"window.__KURLO_MONITOR_NUMBER__ = 11;"});
  EXPECT_EQ(spec.width, 360);
  EXPECT_EQ(spec.height, 240);
  ASSERT_TRUE(spec.position);
  EXPECT_EQ(spec.position->first, 502.5);
  EXPECT_EQ(spec.position->second, 264);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.fullscreen);
  EXPECT_TRUE(spec.popup);
  EXPECT_EQ(overlay_spec(0, {"X", 1, 1, 0, 0}).init_scripts[0], "window.__KURLO_MONITOR_NUMBER__ = 1;");
}

// Many calls at once while the first one is still putting the numbers up: one identification,
// until its closer finishes.
TEST(IdentifyGate, CallsDuringAnIdentificationJoinIt) {
  IdentifyGate gate;
  std::atomic<int> shows = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first show runs. It blocks on the shared future until release, which keeps the
  // identification under way while the 64 other calls arrive.
  auto show = [&] {
    ++shows;
    released.wait();
    // A true second field keeps the identification open after the show returns, until finish() is
    // called.
    return IdentifyGate::Shown{Json(nullptr), true};
  };
  auto first = std::async(std::launch::async, [&] { return gate.enter(show); });
  while (shows == 0) std::this_thread::yield();
  std::vector<std::future<Result<Json>>> joined;
  for (int i = 0; i < 64; ++i)
    joined.push_back(std::async(std::launch::async, [&] { return gate.enter(show); }));
  release.set_value();
  EXPECT_EQ(first.get(), Json(nullptr));
  for (auto& j : joined) EXPECT_EQ(j.get(), Json(nullptr));
  // Even after every caller has its answer, a new call still joins instead of showing again,
  // because the finished show asked to stay open.
  EXPECT_EQ(gate.enter(show), Json(nullptr));
  EXPECT_EQ(shows, 1);
  // finish() ends the identification, so the next call runs show a second time.
  gate.finish();
  EXPECT_EQ(gate.enter(show), Json(nullptr));
  EXPECT_EQ(shows, 2);
}

// A refused call leaves nothing under way: calls that waited for it answer the same, later ones
// try again.
TEST(IdentifyGate, ARefusedCallEndsItsIdentification) {
  IdentifyGate gate;
  const Result<Json> refused = fail("La ventana principal no está abierta");
  std::atomic<int> shows = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto show = [&] {
    ++shows;
    released.wait();
    // A false second field ends the identification as soon as the show returns.
    return IdentifyGate::Shown{refused, false};
  };
  auto first = std::async(std::launch::async, [&] { return gate.enter(show); });
  while (shows == 0) std::this_thread::yield();
  std::vector<std::future<Result<Json>>> joined;
  for (int i = 0; i < 16; ++i)
    joined.push_back(std::async(std::launch::async, [&] { return gate.enter(show); }));
  release.set_value();
  EXPECT_EQ(first.get(), refused);
  for (auto& j : joined) EXPECT_EQ(j.get(), refused);
  // This is read after the joins because a late caller may arrive after the refusal and run its
  // own show, so the count here can be above 1.
  const int before = shows;
  EXPECT_EQ(gate.enter(show), refused);
  EXPECT_EQ(shows, before + 1);
}

// An exception from the show reaches only the call that ran it. The call that was waiting then
// starts its own show, so show runs twice and the second caller gets its own result.
TEST(IdentifyGate, AFailedShowLetsTheWaitingCallsStartTheirOwn) {
  IdentifyGate gate;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> shows = 0;
  auto first = std::async(std::launch::async, [&] {
    return gate.enter([&]() -> IdentifyGate::Shown {
      ++shows;
      released.wait();
      throw std::runtime_error("no memory");
    });
  });
  while (shows == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] {
    return gate.enter([&] {
      ++shows;
      return IdentifyGate::Shown{Json(nullptr), true};
    });
  });
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_EQ(second.get(), Json(nullptr));
  EXPECT_EQ(shows, 2);
}

}  // namespace
}  // namespace kurlo::display
