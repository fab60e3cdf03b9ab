/*
 * Both questions rest on one parser: the yes-or-no test only asks whether a path came back, so the
 * two answers cannot disagree.
 */
#include "core/desktop/web_origin.h"

namespace corvane {

std::optional<std::string> web_app_request_path(std::string_view url) {
    if (!url.starts_with(kWebAppOrigin))
        return std::nullopt;
    std::string_view rest = url.substr(kWebAppOrigin.size());
    // "http://corvane.localhost.evil/", "http://corvane.localhost:81/" and the like are not it.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
        return std::nullopt;
    // "?a=1" leaves nothing here and becomes "/" below.
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string("/") : std::string(rest);
}

bool is_web_app_url(std::string_view url) {
    return web_app_request_path(url).has_value();
}

}  // namespace corvane
