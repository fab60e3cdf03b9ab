/*
 * Tests a link against one anchored pattern, compiled on the first call and then reused.
 */
#include "core/desktop/external_links.h"

#include <regex>
#include <string>

namespace corvane {

bool may_open_externally(std::string_view url) {
    static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(std::string(url), allowed);
}

}  // namespace corvane
