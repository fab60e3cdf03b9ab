#pragma once
// The policy every engine configuration passes before an engine starts with it, whoever starts
// it: the keys read as the engine's decoder reads them and written in one spelling, what is
// harmless once confined rewritten, and what would reach beyond the tunnel refused by its path.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kConfigNotObject = "Конфигурация sing-box должна быть объектом JSON.";
inline constexpr const char* kRefusedFieldPrefix = "Конфигурация содержит недопустимое поле: ";
inline constexpr const char* kAmbiguousFieldPrefix =
    "Конфигурация содержит поле, которое читается двояко: ";
inline constexpr const char* kConfigTooDeep = "Конфигурация sing-box вложена слишком глубоко.";

// The name of the engine's cache in its own folder.
inline constexpr const char* kEngineCacheFile = "cache.db";

// The configuration the engine is given, or the refusal: "<prefix><JSON path>." with the path
// as in "outbounds[2].tls.certificate_path". `engine_folder` is the folder the engine owns; its
// state files are put there. The control line (experimental.clash_api) is left out whole: the
// launcher adds its own.
Result<nlohmann::json> apply_configuration_policy(const nlohmann::json& config,
                                                  const std::filesystem::path& engine_folder);

}  // namespace corvane
