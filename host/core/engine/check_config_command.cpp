/*
 * Reads a configuration file, parses it and passes it through apply_configuration_policy, printing
 * the rewritten document on success. The return value tells a file that could not be used from one
 * the policy refused; out receives text only after acceptance.
 */
#include "core/engine/check_config_command.h"

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/configuration_policy.h"

namespace corvane {

namespace {

// As large as a start request may carry.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

}  // namespace

int check_config_file(const std::filesystem::path& file, const std::filesystem::path& engine_folder,
                      std::ostream& out, std::ostream& err) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        err << "Не удалось прочитать файл конфигурации.\n";
        return kConfigUnreadable;
    }
    std::string text;
    char chunk[65536];
    // The last, short read fails yet still delivers bytes, so gcount keeps the tail from being
    // lost.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file is never held whole.
        if (text.size() > kMaxConfigBytes) {
            err << "Файл конфигурации больше 1 МиБ.\n";
            return kConfigUnreadable;
        }
    }
    if (in.bad()) {
        err << "Не удалось прочитать файл конфигурации.\n";
        return kConfigUnreadable;
    }
    // With exceptions off, bad JSON comes back as a discarded value.
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded()) {
        err << "Файл конфигурации не является JSON.\n";
        return kConfigUnreadable;
    }
    const Result<nlohmann::json> confined = apply_configuration_policy(config, engine_folder);
    if (!confined.ok()) {
        err << confined.error() << "\n";
        return kConfigRefused;
    }
    out << confined.value().dump(2) << "\n";
    return kConfigAccepted;
}

}  // namespace corvane
