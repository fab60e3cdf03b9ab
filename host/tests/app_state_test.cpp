/*
 * Checks that closing hides the window by default and that the setting can be turned off.
 */
#include "core/desktop/app_state.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(AppState, HidesOnCloseUntilThePageSaysOtherwise) {
    AppState state;
    EXPECT_TRUE(state.minimize_on_close());
    state.set_minimize_on_close(false);
    EXPECT_FALSE(state.minimize_on_close());
}

}  // namespace
}  // namespace corvane
