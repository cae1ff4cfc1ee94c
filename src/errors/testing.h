#pragma once
// For tests: f must fail with an error that is, or wraps, the sentinel.
#include <gtest/gtest.h>

#include <string_view>

#include "errors/errors.h"

namespace velmora::errors {

template <class F>
void ExpectIs(F&& f, const Sentinel& s, std::string_view what = {}) {
  try {
    f();
    ADD_FAILURE() << what << ": no error, want " << s.what();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, s)) << what << ": " << e.what() << ", want " << s.what();
  }
}

}  // namespace velmora::errors
