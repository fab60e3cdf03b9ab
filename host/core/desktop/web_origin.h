#pragma once
// The page's origin where the web engine serves it over plain http (WebView2 on Windows): a fixed
// host name that no network answers, so the page's stored settings stay its own from run to run.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kWebAppOrigin = "http://corvane.localhost";
inline constexpr std::string_view kWebAppEntryUrl = "http://corvane.localhost/index.html";

// Whether `url` is a document or resource of the origin (scheme and host exactly, no port, no
// user part).
bool is_web_app_url(std::string_view url);

// The path of a request for the origin, as the address spells it (still percent-encoded), without
// query or fragment; "/" for the origin itself. Nothing for an address of any other origin.
std::optional<std::string> web_app_request_path(std::string_view url);

}  // namespace corvane
