// GLib's and GTK's warnings go to standard error through the same per-kind limit as the shell's own
// lines: a warning repeated with other numbers is one kind, another warning is a kind of its own.
#include "shell/glib_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lines.hpp"

namespace kurlo::shell {
namespace {

using test::lines_of;

TEST(GlibLog, RepeatedWarningsAreOneKindAndOthersStillAppear) {
  route_glib_log();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 25; ++i)
    g_log("Gdk", G_LOG_LEVEL_WARNING, "Native Windows wider or taller than %d pixels are not supported",
          32767 + i);
  g_log("Gtk", G_LOG_LEVEL_CRITICAL,
        "gtk_distribute_natural_allocation: assertion 'extra_space >= 0' failed");
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_NE(lines[i].find("Gdk-WARNING **"), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("than " + std::to_string(32767 + i) + " pixels are not supported"))
        << lines[i];
  }
  EXPECT_NE(lines[10].find("Gtk-CRITICAL **"), std::string::npos) << lines[10];
  EXPECT_TRUE(lines[10].ends_with("assertion 'extra_space >= 0' failed")) << lines[10];
}

}  // namespace
}  // namespace kurlo::shell
