#pragma once
// The system's cryptographic random source.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

// Bytes from the system's cryptographic random source, for secrets such as the engine's
// control-line password.
Result<std::string> secure_random_bytes(std::size_t count);

}  // namespace corvane
