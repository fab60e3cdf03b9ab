/*
 * Feeds small JSON texts to apply_configuration_policy and checks how it answers: a refusal that
 * names a field, a rewritten configuration, or a refusal because one field is written twice with
 * different values. Two tables drive the first two kinds through parameterised tests, and plain
 * tests cover duplicates, keys that must not be matched, and documents of the wrong shape or
 * depth. Every text goes through the policy helper with one fixed engine folder, so the expected
 * place of a file is known. Rewritten results go through the policy once more to show that they
 * are stable.
 */
#include <gtest/gtest.h>

#include "core/engine/configuration_policy.h"

namespace corvane {
namespace {

using nlohmann::json;

// in_folder builds the expected paths from this same constant, so both sides of a comparison agree
// on the folder. No test here creates or opens it.
const std::filesystem::path kFolder = "/var/lib/corvane-engine";

Result<json> policy(const char* text) {
    // The tables use raw strings, so escaped code points reach the parser as escapes and are
    // decoded there, before the policy sees the key. Malformed text throws, and a broken row
    // therefore cannot pass for a refusal.
    return apply_configuration_policy(json::parse(text), kFolder);
}

struct Refused {
    // Becomes the end of the gtest name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    // May spell a key in any way the row is about, such as "Certificate_Path", while the path
    // below keeps the engine's lower-case form.
    const char* config;
    const char* field;  // the JSON path the refusal names
};

// Every refused field, in the engine's own spelling and in spellings its decoder takes for it.
const Refused kRefused[] = {
    {"tor_outbound", R"({"outbounds":[{"type":"direct"},{"type":"tor","tag":"t"}]})",
     "outbounds[1].type"},
    {"tor_recased_type_key", R"({"outbounds":[{"TYPE":"tor"}]})", "outbounds[0].type"},
    {"tls_certificate_path", R"({"outbounds":[{"type":"trojan","tls":{"certificate_path":"/x"}}]})",
     "outbounds[0].tls.certificate_path"},
    {"tls_certificate_path_recased",
     R"({"outbounds":[{"type":"trojan","TLS":{"Certificate_Path":"/x"}}]})",
     "outbounds[0].tls.certificate_path"},
    {"tls_key_path",
     R"({"inbounds":[{"type":"trojan","listen":"127.0.0.1","tls":{"key_path":"/x"}}]})",
     "inbounds[0].tls.key_path"},
    {"private_key_path_kelvin",
     R"({"outbounds":[{"type":"ssh","private_\u212aey_path":"/root/.ssh/id"}]})",
     "outbounds[0].private_key_path"},
    {"client_key_path", R"({"outbounds":[{"tls":{"client_key_path":"/x"}}]})",
     "outbounds[0].tls.client_key_path"},
    {"ech_key", R"({"inbounds":[{"type":"tun","tls":{"ech":{"key_path":"/x"}}}]})",
     "inbounds[0].tls.ech.key_path"},
    {"ech_config", R"({"outbounds":[{"tls":{"ech":{"config_path":"/x"}}}]})",
     "outbounds[0].tls.ech.config_path"},
    {"acme", R"({"inbounds":[{"type":"tun","tls":{"acme":{"domain":["x"]}}}]})",
     "inbounds[0].tls.acme"},
    {"certificate_store", R"({"certificate":{"certificate_path":["/x"]}})",
     "certificate.certificate_path"},
    {"certificate_directory", R"({"certificate":{"certificate_directory_path":["/x"]}})",
     "certificate.certificate_directory_path"},
    {"local_rule_set", R"({"route":{"rule_set":[{"type":"local","tag":"a","path":"/x"}]}})",
     "route.rule_set[0].path"},
    {"local_rule_set_recased", R"({"route":{"rule_set":[{"type":"local","tag":"a","Path":"/x"}]}})",
     "route.rule_set[0].path"},
    {"remote_rule_set_http",
     R"({"route":{"rule_set":[{"type":"remote","tag":"a","url":"http://rules.example/a.srs"}]}})",
     "route.rule_set[0].url"},
    {"remote_rule_set_metadata",
     R"({"route":{"rule_set":[{"type":"remote","tag":"a","url":"https://169.254.169.254/a"}]}})",
     "route.rule_set[0].url"},
    {"remote_rule_set_loopback",
     R"({"route":{"rule_set":[{"type":"remote","tag":"a","URL":"https://localhost:8080/a"}]}})",
     "route.rule_set[0].url"},
    {"geoip_download_http", R"({"route":{"geoip":{"download_url":"http://x.example/geoip.db"}}})",
     "route.geoip.download_url"},
    {"dns_hosts", R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["/etc/shadow"]}]}})",
     "dns.servers[0].path"},
    {"dhcp_lease_files", R"({"route":{"dhcp_lease_files":["/x"]}})", "route.dhcp_lease_files"},
    {"dhcp_lease_files_long_s", R"({"route":{"dhcp_lea\u017fe_files":["/x"]}})",
     "route.dhcp_lease_files"},
    {"tor_data_directory", R"({"outbounds":[{"type":"socks","data_directory":"/x"}]})",
     "outbounds[0].data_directory"},
    {"protect_path", R"({"outbounds":[{"type":"direct","protect_path":"/x"}]})",
     "outbounds[0].protect_path"},
    {"masquerade_file_url",
     R"({"inbounds":[{"type":"hysteria2","listen":"127.0.0.1","masquerade":"file:///etc"}]})",
     "inbounds[0].masquerade"},
    {"masquerade_file_url_recased",
     R"({"inbounds":[{"type":"hysteria2","listen":"::1","MASQUERADE":"FILE:///etc"}]})",
     "inbounds[0].masquerade"},
    {"masquerade_file_object",
     R"({"inbounds":[{"type":"hysteria2","listen":"127.0.0.1","masquerade":{"type":"file","directory":"/"}}]})",
     "inbounds[0].masquerade"},
    {"inbound_on_every_address",
     R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":1080}]})",
     "inbounds[0].listen"},
    {"inbound_on_ipv6_any", R"({"inbounds":[{"type":"direct","Listen":"::","listen_port":2222}]})",
     "inbounds[0].listen"},
    {"inbound_on_lan", R"({"inbounds":[{"type":"socks","listen":"192.168.1.2"}]})",
     "inbounds[0].listen"},
    {"inbound_on_a_name", R"({"inbounds":[{"type":"socks","listen":"localhost"}]})",
     "inbounds[0].listen"},
    {"debug", R"({"experimental":{"debug":{"listen":"0.0.0.0:6060"}}})", "experimental.debug"},
    {"debug_recased", R"({"Experimental":{"DEBUG":{"listen":"127.0.0.1:6060"}}})",
     "experimental.debug"},
    {"v2ray_api_on_the_network", R"({"experimental":{"v2ray_api":{"listen":"0.0.0.0:8080"}}})",
     "experimental.v2ray_api.listen"},
    {"ntp_writes_the_clock",
     R"({"ntp":{"enabled":true,"server":"time.example","write_to_system":true}})",
     "ntp.write_to_system"},
    {"engine_services", R"({"services":[{"type":"derp","mesh_psk_file":"/x"}]})", "services"},
    {"tailscale_advertises_routes",
     R"({"endpoints":[{"type":"tailscale","advertise_routes":["192.168.0.0/16"]}]})",
     "endpoints[0].advertise_routes"},
    {"tailscale_advertises_exit_node",
     R"({"endpoints":[{"type":"tailscale","Advertise_Exit_Node":true}]})",
     "endpoints[0].advertise_exit_node"},
    {"deep_nested_key", R"({"a":[{"b":[[{"client_key_path":"/x"}]]}]})",
     "a[0].b[0][0].client_key_path"},
    {"tcp_multi_path_is_a_flag_not_a_file_and_stays_beside_a_refusal",
     R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","tcp_multi_path":true,"Tcp_Fast_Open":true,
         "users":[{"username":"u","password":"p"}]}],"outbounds":[{"type":"direct","tcp_multi_path":true,
         "tls":{"KEY_PATH":"/x"}}]})",
     "outbounds[0].tls.key_path"},
    {"value_of_a_free_form_map",
     R"({"outbounds":[{"type":"trojan","fallback_for_alpn":{"h2":{"key_path":"/x"}}}]})",
     "outbounds[0].fallback_for_alpn.h2.key_path"},
};

class RefusedField : public testing::TestWithParam<Refused> {};

TEST_P(RefusedField, IsNamedByItsPathInTheEnginesSpelling) {
    const Refused& c = GetParam();
    const Result<json> result = policy(c.config);
    // The dump is evaluated only when the assertion fails, which is when the result does hold a
    // value.
    ASSERT_FALSE(result.ok()) << result.value().dump();
    // Equality also proves that nothing earlier in the document was taken for a refused field. In
    // the tcp_multi_path row the flags, the user and the password of the inbound must all be
    // passed over before outbounds[0].tls.key_path is named.
    EXPECT_EQ(result.error(), std::string(kRefusedFieldPrefix) + c.field + ".");
}

// RewrittenField uses the prefix "Fields" as well; the fixture's name keeps the two sets of tests
// apart.
INSTANTIATE_TEST_SUITE_P(Fields, RefusedField, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Where config and given hold the same JSON, the row proves that the policy leaves it alone;
// elsewhere the difference between them is the whole permitted change.
struct Rewritten {
    const char* name;
    const char* config;
    const char* given;  // what the engine is given
};

// Both sides are compared as parsed JSON, so spacing and key order do not matter. A parent that
// loses its last member stays as an empty object: dropping clash_api leaves "experimental":{}. The
// cache path is set whatever the input says, so a missing path, "cache.db" and "/root/x" all end
// as "@cache.db". In tailscale_state the tailscale endpoint stands at index 1, after the wireguard
// one, and gets "@tailscale-1".
const Rewritten kRewritten[] = {
    {"web_panel_and_its_download",
     R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","external_ui":"ui",
         "external_ui_download_url":"https://x.example/ui.zip","secret":"s",
         "access_control_allow_origin":["*"],"access_control_allow_private_network":true}}})",
     R"({"experimental":{}})"},
    {"web_panel_recased", R"({"experimental":{"Clash_API":{"External_UI":"/"}}})",
     R"({"experimental":{}})"},
    {"log_output", R"({"log":{"level":"info","output":"box.log"}})", R"({"log":{"level":"info"}})"},
    {"log_output_recased", R"({"LOG":{"Output":"/etc/passwd"}})", R"({"log":{}})"},
    {"relative_cache", R"({"experimental":{"cache_file":{"enabled":true,"path":"cache.db"}}})",
     R"({"experimental":{"cache_file":{"enabled":true,"path":"@cache.db"}}})"},
    {"foreign_cache", R"({"experimental":{"cache_file":{"enabled":true,"PATH":"/root/x"}}})",
     R"({"experimental":{"cache_file":{"enabled":true,"path":"@cache.db"}}})"},
    {"cache_without_path", R"({"experimental":{"cache_file":{"enabled":true}}})",
     R"({"experimental":{"cache_file":{"enabled":true,"path":"@cache.db"}}})"},
    {"legacy_databases",
     R"({"route":{"geoip":{"path":"geoip.db"},"geosite":{"path":"/x/geosite.db",
         "download_url":"https://github.com/x/geosite.db"}}})",
     R"({"route":{"geoip":{},"geosite":{"download_url":"https://github.com/x/geosite.db"}}})"},
    {"tailscale_state",
     R"({"endpoints":[{"type":"wireguard","tag":"wg"},{"type":"tailscale","state_directory":"/x"}]})",
     R"({"endpoints":[{"type":"wireguard","tag":"wg"},{"type":"tailscale",
         "state_directory":"@tailscale-1"}]})"},
    {"inbound_without_listen", R"({"inbounds":[{"type":"mixed","listen_port":2080}]})",
     R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":2080}]})"},
    {"loopback_listeners_and_the_tunnel",
     R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]},
         {"type":"mixed","listen":"127.0.0.1"},{"type":"socks","listen":"::1"}]})",
     R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]},
         {"type":"mixed","listen":"127.0.0.1"},{"type":"socks","listen":"::1"}]})"},
    {"empty_services_and_unset_debug", R"({"services":[],"experimental":{"debug":{}}})",
     R"({"experimental":{}})"},
    {"ntp_without_the_clock", R"({"ntp":{"enabled":true,"write_to_system":false}})",
     R"({"ntp":{"enabled":true,"write_to_system":false}})"},
    {"keys_in_one_spelling",
     R"({"Outbounds":[{"TYPE":"vless","Tag":"proxy","\u017eerver":"x","\u212aeep":1,"ſerver_port":443}]})",
     R"({"outbounds":[{"type":"vless","tag":"proxy","\u017eerver":"x","keep":1,"server_port":443}]})"},
    {"free_form_maps_keep_their_keys",
     R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","Path":"/ws",
         "headers":{"Host":"cdn.example","X-Key_Path":"v"}}}],
         "dns":{"servers":[{"type":"hosts","tag":"h","predefined":{"Example.COM":"1.2.3.4"}}]}})",
     R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","path":"/ws",
         "headers":{"Host":"cdn.example","X-Key_Path":"v"}}}],
         "dns":{"servers":[{"type":"hosts","tag":"h","predefined":{"Example.COM":"1.2.3.4"}}]}})"},
    {"matchers_and_url_paths_stay",
     R"({"route":{"rules":[{"process_path":["/usr/bin/telegram-desktop"],"outbound":"proxy"},
         {"process_path_regex":["^/opt/.*"]}],
         "rule_set":[{"type":"remote","tag":"geo","url":"https://rules.example/geo.srs"}]},
         "dns":{"servers":[{"type":"https","server":"1.1.1.1","path":"/dns-query"}]}})",
     R"({"route":{"rules":[{"process_path":["/usr/bin/telegram-desktop"],"outbound":"proxy"},
         {"process_path_regex":["^/opt/.*"]}],
         "rule_set":[{"type":"remote","tag":"geo","url":"https://rules.example/geo.srs"}]},
         "dns":{"servers":[{"type":"https","server":"1.1.1.1","path":"/dns-query"}]}})"},
    {"equal_values_in_two_spellings", R"({"log":{"level":"warn","Level":"warn"}})",
     R"({"log":{"level":"warn"}})"},
};

// The spelling row mixes letters that fold with one that does not: U+212A becomes k and the long s
// becomes s, but U+017E, a z with a caron, has no ASCII partner, so that key stays as written.
// Free-form maps are exempt from renaming: "Path" beside the headers is lowered, while "Host" and
// "X-Key_Path" inside them keep their case.
class RewrittenField : public testing::TestWithParam<Rewritten> {};

// "@name" in an expected text: that file in the engine's folder, as this OS joins it.
json in_folder(json value) {
    // Only a leading "@" marks a file, so no other expected string may begin with it. substr(1)
    // drops the mark, and "@cache.db" becomes cache.db inside kFolder.
    if (value.is_string() && value.get<std::string>().starts_with("@")) {
        // The path is taken as UTF-8 because JSON strings hold UTF-8; the copy below turns char8_t
        // into the char that std::string needs.
        const std::u8string path = (kFolder / value.get<std::string>().substr(1)).u8string();
        return std::string(path.begin(), path.end());
    }
    // Covers arrays and objects alike. Iterating an object yields its values, so keys are left
    // alone even if one began with "@".
    if (value.is_structured())
        for (auto& child : value) child = in_folder(child);
    return value;
}

// Shows both what must change and what must not. Process matchers and the path of an https DNS
// server stay, although a cache path or a log output in the same kind of document is replaced or
// removed.
TEST_P(RewrittenField, GivesTheEngineTheConfinedConfiguration) {
    const Rewritten& c = GetParam();
    const Result<json> result = policy(c.config);
    ASSERT_TRUE(result.ok()) << result.error();
    // The expected text is expanded first, since the policy returns full paths and the table holds
    // only the marked names.
    EXPECT_EQ(result.value(), in_folder(json::parse(c.given))) << result.value().dump();
    // The policy's own output passes it unchanged: the launch applies it once more.
    const Result<json> again = apply_configuration_policy(result.value(), kFolder);
    ASSERT_TRUE(again.ok()) << again.error();
    // Compared with the first result, not with the row: a path already placed in the folder must
    // come back the same, neither nested deeper nor dropped.
    EXPECT_EQ(again.value(), result.value());
}

INSTANTIATE_TEST_SUITE_P(Fields, RewrittenField, testing::ValuesIn(kRewritten),
                         [](const auto& info) { return std::string(info.param.name); });

// Two spellings of one field with different values: the engine would take the later one, and
// the order is not known here, so neither is guessed.
TEST(ConfigurationPolicy, RefusesTwoSpellingsOfOneFieldWithDifferentValues) {
    // Each pair is a configuration and the field to be named. log.output would otherwise be
    // removed and the cache path replaced, yet differing duplicates of them are still refused. For
    // dhcp_lease_files, refused even when written once, the ambiguity is what gets reported. The
    // two route objects differ only in "final", but the path stops at "route", where the spellings
    // collide. Duplicates with equal values are merged instead, as the last row of the table of
    // rewrites shows.
    const std::pair<const char*, const char*> table[] = {
        {R"({"log":{"output":"a","Output":"b"}})", "log.output"},
        {R"({"experimental":{"cache_file":{"path":"a","PATH":"b"}}})",
         "experimental.cache_file.path"},
        {R"({"route":{"dhcp_lease_files":["/a"],"dhcp_lea\u017fe_files":["/b"]}})",
         "route.dhcp_lease_files"},
        {R"({"route":{"final":"a"},"Route":{"final":"b"}})", "route"},
        {R"({"outbounds":[{"type":"direct","\u212aey":1,"key":2}]})", "outbounds[0].key"},
    };
    for (const auto& [config, field] : table) {
        const Result<json> result = policy(config);
        ASSERT_FALSE(result.ok()) << config;
        // The ambiguous prefix matters as much as the path: with the other prefix the
        // dhcp_lease_files row would look like an ordinary refusal.
        EXPECT_EQ(result.error(), std::string(kAmbiguousFieldPrefix) + field + ".") << config;
    }
}

TEST(ConfigurationPolicy, KeysOutsideTheFoldOrbitsStayAsWritten) {
    // U+0130 and U+0131 (the Turkish i's) fold with no ASCII letter: no option has that name,
    // and the engine refuses the key; the policy neither matches nor renames it.
    const Result<json> result =
        policy(R"({"log":{"outp\u0131t":"/x"},"outbounds":[{"\u0130nsecure":true}]})");
    ASSERT_TRUE(result.ok()) << result.error();
    // Acceptance alone would not show a renamed key; only comparing the whole document does.
    EXPECT_EQ(result.value(),
              json::parse(R"({"log":{"outp\u0131t":"/x"},"outbounds":[{"\u0130nsecure":true}]})"));
}

TEST(ConfigurationPolicy, RefusesWhatIsNoObjectOrTooDeep) {
    // An array, a string, null and a number all parse, so the answer comes from the policy and not
    // from the parser.
    for (const char* text : {"[]", "\"x\"", "null", "3"}) {
        const Result<json> result = policy(text);
        ASSERT_FALSE(result.ok()) << text;
        // This error is a fixed message without a path, since no field can be named.
        EXPECT_EQ(result.error(), kConfigNotObject);
    }
    // Builds one object holding 200 arrays nested in each other, 201 levels in all. Every bracket
    // is closed, so the text is valid JSON and depth is the only ground for refusal. The test
    // fixes that this depth is too much, not where the limit lies.
    std::string deep = "{\"a\":";
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}";
    const Result<json> result = policy(deep.c_str());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kConfigTooDeep);
}

}  // namespace
}  // namespace corvane
