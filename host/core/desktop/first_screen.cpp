#include "core/desktop/first_screen.h"

namespace corvane {

nlohmann::json first_screen_json(const FirstScreen& first) {
    nlohmann::json data{{"connection", to_json(first.connection)}};
    if (first.account_key) {
        if (first.account_key->ok())
            data["accountKey"] = first.account_key->value();
        else
            data["accountKeyError"] = first.account_key->error();
    }
    return data;
}

std::string first_screen_literal(const nlohmann::json& data) {
    // ensure_ascii writes \uXXXX for everything past ASCII (U+2028 and U+2029 included, which
    // end a line in older JavaScript); bytes that are not UTF-8 are replaced, not refused.
    return data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Result<std::string> with_first_screen(std::string_view script, const nlohmann::json& data) {
    const std::string_view placeholder = kFirstScreenPlaceholder;
    const std::size_t at = script.find(placeholder);
    if (at == std::string_view::npos ||
        script.find(placeholder, at + placeholder.size()) != std::string_view::npos) {
        return fail("the host object's script must hold its first-screen placeholder once");
    }
    std::string filled(script.substr(0, at));
    filled += first_screen_literal(data);
    filled += script.substr(at + placeholder.size());
    return filled;
}

}  // namespace corvane
