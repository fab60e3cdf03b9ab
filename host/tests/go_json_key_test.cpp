#include <gtest/gtest.h>

#include "core/engine/go_json_key.h"

namespace corvane {
namespace {

// What the engine's decoder does with a key for an option named in ASCII: exact, ASCII case,
// and the two runes outside ASCII whose fold orbit holds an ASCII letter.
TEST(GoJsonKey, FoldsAsTheEnginesDecoder) {
    struct Case {
        const char* key;
        const char* field;
        bool matches;
    };
    const Case table[] = {
        {"path", "path", true},
        {"Path", "path", true},
        {"PATH", "path", true},
        {"pAtH", "path", true},
        {"Certificate_Path", "certificate_path", true},
        {"dhcp_lea\u017fe_files", "dhcp_lease_files", true},  // ſ, the long s
        {"DHCP_LEA\u017fE_FILES", "dhcp_lease_files", true},
        {"private_\u212aey_path", "private_key_path", true},  // the Kelvin sign
        {"\u212a\u017f", "ks", true},
        {"alterid", "alterId", true},
        // Not in the orbits of i, s or k: dotless i, capital I with dot, sharp s, Cyrillic a.
        {"outp\u0131t", "output", false},
        {"\u0130nsecure", "insecure", false},
        {"pa\u00dfword", "password", false},
        {"p\u0430th", "path", false},
        // Underscores and digits are compared as they are.
        {"certificate-path", "certificate_path", false},
        {"key_path ", "key_path", false},
        {"", "path", false},
    };
    for (const Case& c : table)
        EXPECT_EQ(go_key_matches(c.key, c.field), c.matches) << c.key << " ~ " << c.field;
}

TEST(GoJsonKey, GivesOneSpellingOrNoneOutsideTheOrbits) {
    EXPECT_EQ(go_field_spelling("Server_Port"), "server_port");
    EXPECT_EQ(go_field_spelling("\u212aEY_PATH"), "key_path");
    EXPECT_EQ(go_field_spelling("$schema"), "$schema");
    EXPECT_EQ(go_field_spelling("\u017ferver"), "server");
    EXPECT_EQ(go_field_spelling("\u00e9t\u00e9"), std::nullopt);
    EXPECT_EQ(go_field_spelling("\u212b"), std::nullopt);  // the Angstrom sign folds with Å
}

}  // namespace
}  // namespace corvane
