#include "customer_display/identify.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kurlo::display {
namespace {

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

}  // namespace
}  // namespace kurlo::display
