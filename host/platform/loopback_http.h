#pragma once
// The native control-line client, for make_native_platform.

#include <memory>

#include "platform/platform.h"

namespace corvane {

std::unique_ptr<LoopbackHttp> make_loopback_http();

}  // namespace corvane
