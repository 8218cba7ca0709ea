// Names each case of a parameterised test after the `name` field of its table row, so a test's
// name reads as the case, stays the same from build to build and can be given to ctest -R.
// Names are letters, digits and underscores, unique within their table (GoogleTest checks both).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kurlo::test {

struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace kurlo::test
