/*
 * Makes a uniquely named folder under the temporary folder with mkdtemp, and removes it with all
 * its contents on destruction.
 */
#include "support/scratch_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kurlo::test {

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (!::mkdtemp(name.data()))
    throw std::runtime_error("cannot make the folder " + name + ": " + std::strerror(errno));
  path_ = name;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kurlo::test
