#pragma once
// Where the program finds the engine service: one fixed socket in a build for users.

#include <filesystem>

namespace corvane {

inline constexpr const char* kDefaultEngineSocket = "/run/corvane/engine.sock";

// The engine service's socket; in a build with CORVANE_TEST_HOOKS, CORVANE_ENGINE_SOCKET names
// another (a shipped build has no way to be pointed elsewhere).
std::filesystem::path engine_service_socket();

}  // namespace corvane
