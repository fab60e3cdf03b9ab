/*
 * Runs a table of engine configurations through check_engine_config and compares each answer with
 * its row: acceptance, or an error naming one JSON path. The refused rows are mostly fields that
 * point at files or directories, along with a tor outbound and a web panel download. One row is
 * allowed and holds keys that merely resemble refused ones. A separate test covers documents whose
 * top level is not an object.
 */
#include <gtest/gtest.h>

#include "core/engine/config_check.h"

namespace corvane {
namespace {

using nlohmann::json;

struct Case {
    const char* name;
    const char* config;
    const char* refused;  // nullptr: allowed
};

// Array positions in the expected path count from zero: in tor_outbound the direct entry is 0 and
// the tor entry 1, hence outbounds[1].type. plain_proxy carries process_path, a transport path and
// a DNS path, so a check that refused every key ending in "path" would fail it.
const Case kCases[] = {
    {"plain_proxy",
     R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":2080}],
         "outbounds":[{"type":"vless","tag":"proxy","server":"a.example","server_port":443,
                       "tls":{"enabled":true,"server_name":"a.example","certificate":"PEM"},
                       "transport":{"type":"ws","path":"/tunnel"}}],
         "route":{"rules":[{"process_path":["/usr/bin/telegram-desktop"]},
                           {"process_name":["Telegram.exe"],"outbound":"proxy"},
                           {"package_name":["org.telegram"]},{"process_path_regex":["^/opt/.*"]}],
                  "rule_set":[{"type":"remote","tag":"geo","url":"https://rules.example/geo.srs"}]},
         "dns":{"servers":[{"type":"https","server":"1.1.1.1","path":"/dns-query"}]},
         "log":{"level":"info"}})",
     nullptr},
    {"log_output", R"({"log":{"output":"/etc/passwd"}})", "log.output"},
    {"cache_file", R"({"experimental":{"cache_file":{"enabled":true,"path":"/root/x"}}})",
     "experimental.cache_file.path"},
    {"external_ui", R"({"experimental":{"clash_api":{"external_ui":"/"}}})",
     "experimental.clash_api.external_ui"},
    {"external_ui_download",
     R"({"experimental":{"clash_api":{"external_ui_download_url":"https://x"}}})",
     "experimental.clash_api.external_ui_download_url"},
    {"tor_outbound", R"({"outbounds":[{"type":"direct"},{"type":"tor","tag":"t"}]})",
     "outbounds[1].type"},
    {"tls_certificate_path", R"({"outbounds":[{"type":"trojan","tls":{"certificate_path":"/x"}}]})",
     "outbounds[0].tls.certificate_path"},
    {"tls_key_path", R"({"inbounds":[{"type":"trojan","tls":{"key_path":"/x"}}]})",
     "inbounds[0].tls.key_path"},
    {"ech_key", R"({"inbounds":[{"tls":{"ech":{"key_path":"/x"}}}]})",
     "inbounds[0].tls.ech.key_path"},
    {"ech_config", R"({"outbounds":[{"tls":{"ech":{"config_path":"/x"}}}]})",
     "outbounds[0].tls.ech.config_path"},
    {"acme", R"({"inbounds":[{"tls":{"acme":{"domain":["x"]}}}]})", "inbounds[0].tls.acme"},
    {"certificate_store", R"({"certificate":{"certificate_path":["/x"]}})",
     "certificate.certificate_path"},
    {"certificate_directory", R"({"certificate":{"certificate_directory_path":["/x"]}})",
     "certificate.certificate_directory_path"},
    {"local_rule_set", R"({"route":{"rule_set":[{"type":"local","tag":"a","path":"/x"}]}})",
     "route.rule_set[0].path"},
    {"dns_rule_set", R"({"dns":{"rule_set":[{"tag":"a","path":"/x"}]}})", "dns.rule_set[0].path"},
    {"dns_hosts", R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["/etc/hosts"]}]}})",
     "dns.servers[0].path"},
    {"ssh_key", R"({"outbounds":[{"type":"ssh","private_key_path":"/root/.ssh/id"}]})",
     "outbounds[0].private_key_path"},
    {"data_directory", R"({"endpoints":[{"type":"x","data_directory":"/x"}]})",
     "endpoints[0].data_directory"},
    {"state_directory", R"({"endpoints":[{"type":"tailscale","state_directory":"/x"}]})",
     "endpoints[0].state_directory"},
    {"dhcp_lease_files", R"({"dns":{"servers":[{"type":"dhcp","dhcp_lease_files":["/x"]}]}})",
     "dns.servers[0].dhcp_lease_files"},
    {"geoip_file", R"({"route":{"geoip":{"path":"/x"}}})", "route.geoip.path"},
    {"deep_nested_key", R"({"a":[{"b":[[{"client_key_path":"/x"}]]}]})",
     "a[0].b[0][0].client_key_path"},
};

class ConfigCheck : public testing::TestWithParam<Case> {};

TEST_P(ConfigCheck, RefusesFilesAndProgramsAndKeepsNameMatchers) {
    const Case& c = GetParam();
    // Malformed text throws here, so a typo in a row fails the test instead of counting as a
    // refusal.
    const json config = json::parse(c.config);
    const Result<void> checked = check_engine_config(config);
    if (c.refused == nullptr) {
        EXPECT_TRUE(checked.ok()) << checked.error();
    } else {
        // Stops the test if the configuration was allowed, so that error() below is read from a
        // failed result only.
        ASSERT_FALSE(checked.ok());
        // The whole sentence is compared, so a refusal that names another field of the same
        // document fails too.
        EXPECT_EQ(checked.error(),
                  std::string("Конфигурация содержит недопустимое поле: ") + c.refused + ".");
    }
}

// The row's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, ConfigCheck, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigCheckShape, RefusesWhatIsNoObject) {
    // All four texts are valid JSON, so parsing succeeds and the refusal has to come from the
    // check itself.
    for (const char* text : {"[]", "\"x\"", "null", "3"})
        EXPECT_FALSE(check_engine_config(json::parse(text)).ok()) << text;
}

}  // namespace
}  // namespace corvane
