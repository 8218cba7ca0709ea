// The update work bound to a framework App that has no running event loop.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/app.hpp"
#include "shell/app_inner.hpp"
#include "updater/updater.hpp"

namespace kurlo::updater {
namespace {

// Each test gets a fresh App around a shared AppInner whose configuration copies the compiled
// plugin settings, with an UpdateState at version 0.3.4 registered before the test body runs.
class AppGlueTest : public ::testing::Test {
 protected:
  AppGlueTest() {
    // settings_from reads the public key and the Windows install mode from these nested plugin
    // entries, and the first test expects both back unchanged.
    inner->context.config.plugins = {
        {"shell", {{"open", true}}},
        {"updater", {{"pubkey", "Y2xhdmU="}, {"windows", {{"installMode", "passive"}}}}}};
    inner->context.package.crate_name = "kurlo-pos-terminal";
    inner->context.package.version = *shell::SemVer::parse("0.3.4");
    app.manage(state);
  }
  // Members are built in this order before the constructor body runs, so app already wraps inner
  // and state already exists when manage registers it.
  std::shared_ptr<shell::AppInner> inner = std::make_shared<shell::AppInner>();
  shell::App app{inner};
  std::shared_ptr<UpdateState> state = make_update_state("0.3.4");
};

TEST_F(AppGlueTest, PluginSettingsComeFromTheCompiledConfiguration) {
  auto s = shell::updater::settings_from(app);
  EXPECT_EQ(s.pubkey, "Y2xhdmU=");
  EXPECT_EQ(s.install_mode, "passive");
  EXPECT_EQ(s.package_name, "kurlo-pos-terminal");
  EXPECT_EQ(s.current_version.to_string(), "0.3.4");
  // The expected path is whatever /proc/self/exe resolves to, so this holds for the test binary
  // itself.
  EXPECT_EQ(s.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(&app.state<UpdateState>(), state.get());
}

TEST_F(AppGlueTest, RejectedEmissionChangesNothingAndWritesNothing) {
  auto before = status_snapshot(*state);
  // Capturing stderr makes any warning from the refused emission fail the test, not only a change
  // of status.
  testing::internal::CaptureStderr();
  emit_update_status(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status_snapshot(*state), before);
}

TEST_F(AppGlueTest, CommandBodiesReachTheRegisteredState) {
  EXPECT_EQ(get_update_status_body(app.state<UpdateState>()).dump(),
            R"({"state":"idle","kind":"shell","currentVersion":"0.3.4"})");
  // With the state still idle nothing has been downloaded, so installing fails with not_ready.
  auto install = install_update_body(app);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "not_ready");

  // A busy state refuses the check before any request is made.
  {
    std::lock_guard lock(state->status_lock);
    // The phase and the available version are set together under status_lock.
    state->record.status.state = UpdatePhase::Downloading;
    state->record.status.available_version = "0.4.0";
  }
  auto checked = check_for_update_body(app);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->dump(),
            R"({"state":"downloading","kind":"shell","currentVersion":"0.3.4","availableVersion":"0.4.0"})");
}

TEST(UpdateEndpointTest, IsTheCompiledBaseWithTheTargetLeftOpen) {
  auto endpoint = update_endpoint();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/desktop/pos/{{target}}/latest.json")) << endpoint;
  // A trailing slash on the compiled base would show up as a doubled slash where the path is
  // joined.
  EXPECT_EQ(endpoint.find("//desktop"), std::string::npos) << "the base has no trailing slash";
}

}  // namespace
}  // namespace kurlo::updater
