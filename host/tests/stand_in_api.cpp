// The stand-in's control line, the parts every OS shares: which line the configuration asks for,
// and whole log lines.

#include "stand_in_api.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace corvane::stand_in {

std::optional<ApiSettings> control_api_settings(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("experimental") ||
        !config["experimental"].is_object())
        return std::nullopt;
    const nlohmann::json api = config["experimental"].value("clash_api", nlohmann::json());
    if (!api.is_object())
        return std::nullopt;
    const std::string controller = api.value("external_controller", std::string());
    constexpr std::string_view kLoopback = "127.0.0.1:";
    if (controller.rfind(kLoopback, 0) != 0)
        return std::nullopt;
    // atoi gives 0 when no digits follow the colon, which the range check then rejects.
    const int port = std::atoi(controller.c_str() + kLoopback.size());
    if (port < 1 || port > 65535)
        return std::nullopt;
    return ApiSettings{
        port, api.value("secret", std::string()), config, loopback_inbound(config), {}};
}

namespace {

std::mutex log_mutex;
std::string log_file;

}  // namespace

void log_to_file(const std::string& utf8_path) {
    std::lock_guard lock(log_mutex);
    log_file = utf8_path;
}

void log_line(const std::string& level, const std::string& text) {
    std::lock_guard lock(log_mutex);
    if (log_file.empty()) {
        std::cout << level << " " << text << std::endl;
        return;
    }
    // The u8string makes the path read as UTF-8 on Windows too.
    std::ofstream(std::filesystem::path(std::u8string(log_file.begin(), log_file.end())),
                  std::ios::app | std::ios::binary)
        << level << " " << text << "\n";
}

}  // namespace corvane::stand_in
