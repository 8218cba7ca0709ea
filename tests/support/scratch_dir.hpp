// A folder of one test's own in the temporary folder ($TMPDIR, else /tmp): a unique name, so that
// parallel tests and other checkouts on the machine never share it, and removed with everything in
// it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace kurlo::test {

class ScratchDir {
 public:
  // Named "<prefix>-XXXXXX"; throws std::runtime_error when it cannot be made.
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kurlo::test
