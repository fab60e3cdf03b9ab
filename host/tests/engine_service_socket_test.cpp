// Where the program looks for the engine service, in a build with the test hooks and in one
// without them, as users get it: the environment can point only the first elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/connection/engine_service_socket.h"

#if defined(CORVANE_AS_SHIPPED) && defined(CORVANE_TEST_HOOKS)
#error "the build for users' copy of this test still has the test hooks"
#endif

namespace corvane {
namespace {

TEST(EngineServiceSocket, OnlyATestBuildTakesAnotherFromTheEnvironment) {
    setenv("CORVANE_ENGINE_SOCKET", "/tmp/another-service.sock", 1);
#ifdef CORVANE_TEST_HOOKS
    EXPECT_EQ(engine_service_socket(), "/tmp/another-service.sock");
#else
    EXPECT_EQ(engine_service_socket(), kDefaultEngineSocket);
#endif
    unsetenv("CORVANE_ENGINE_SOCKET");
    EXPECT_EQ(engine_service_socket(), kDefaultEngineSocket);
}

}  // namespace
}  // namespace corvane
