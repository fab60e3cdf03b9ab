#pragma once
// Which addresses the page may have opened with the system's default handler (its links with
// target "_blank", a navigation away from the app): mail, telephone and web addresses only.

#include <string_view>

namespace corvane {

// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
bool may_open_externally(std::string_view url);

}  // namespace corvane
