#pragma once
// The engine runs whatever its configuration asks, and the configuration comes over the network.
// Before an engine with network rights starts, every field that would make it run a program or
// read or write a file or folder of its own choosing is refused.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kForbiddenFieldPrefix = "Конфигурация содержит недопустимое поле: ";
inline constexpr const char* kConfigNotObject = "Конфигурация sing-box должна быть объектом JSON.";

// The JSON path of the first refused field, as in "outbounds[2].tls.certificate_path", or
// nothing when the configuration may run.
std::optional<std::string> forbidden_field(const nlohmann::json& config);

// The same as a result carrying the user's text.
Result<void> check_engine_config(const nlohmann::json& config);

}  // namespace corvane
