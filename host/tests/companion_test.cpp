// The development companion: who it answers, what it refuses, and the engine calls behind it,
// over stand-ins for the OS.

#include "companion/companion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_platform.h"

namespace corvane::companion {
namespace {

using nlohmann::json;
using namespace testing_support;

constexpr const char* kDevOrigin = "http://127.0.0.1:1420";
constexpr const char* kConfig = R"({"outbounds":[{"type":"direct"}]})";

HttpRequest request(std::string method, std::string path,
                    std::map<std::string, std::string> headers, std::string body = "") {
    return {std::move(method), std::move(path), std::move(headers), std::move(body)};
}

class CompanionTest : public testing::Test, protected FakeEngineWorld {
  protected:
    CompanionTest() { connection.open(); }

    Companion companion{connection};
};

TEST_F(CompanionTest, TheDevelopmentPageConnectsReadsTheStatusAndDisconnects) {
    for (const char* origin : {"http://127.0.0.1:1420", "http://localhost:1420"}) {
        SCOPED_TRACE(origin);
        HttpResponse connected = companion.handle(
            request("POST", "/connect", {{"origin", origin}, {"content-type", "application/json"}},
                    kConfig));
        EXPECT_EQ(connected.status, 200);
        EXPECT_EQ(json::parse(connected.body), json({{"message", "Connected"}}));
        EXPECT_EQ(connected.headers["Access-Control-Allow-Origin"], origin);
        EXPECT_EQ(read_file(config_dir() / "singbox.json"), kConfig);

        HttpResponse status = companion.handle(request("GET", "/status", {{"origin", origin}}));
        EXPECT_EQ(json::parse(status.body), json({{"connected", true}}));

        HttpResponse disconnected =
            companion.handle(request("POST", "/disconnect", {{"origin", origin}}));
        EXPECT_EQ(disconnected.status, 200);
        EXPECT_EQ(json::parse(disconnected.body), json({{"message", "Disconnected"}}));
        status = companion.handle(request("GET", "/status", {{"origin", origin}}));
        EXPECT_EQ(json::parse(status.body), json({{"connected", false}}));
    }
}

TEST_F(CompanionTest, StateIsTheSameObjectThePageIsShown) {
    HttpResponse state = companion.handle(request("GET", "/state", {{"origin", kDevOrigin}}));
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.headers["Access-Control-Allow-Origin"], kDevOrigin);
    EXPECT_EQ(json::parse(state.body), json({{"state", "disconnected"},
                                             {"since", 7000000},
                                             {"error", nullptr},
                                             {"latencyMs", nullptr}}));

    companion.handle(request("POST", "/connect",
                             {{"origin", kDevOrigin}, {"content-type", "application/json"}},
                             kConfig));
    state = companion.handle(request("GET", "/state", {{"origin", kDevOrigin}}));
    // The fake engine 4000 started 5000 s after the epoch.
    EXPECT_EQ(json::parse(state.body), json({{"state", "connected"},
                                             {"since", 5000000},
                                             {"error", nullptr},
                                             {"latencyMs", nullptr}}));

    EXPECT_EQ(companion.handle(request("POST", "/state", {{"origin", kDevOrigin}})).status, 405);
    EXPECT_EQ(
        companion.handle(request("GET", "/state", {{"origin", "https://evil.example"}})).status,
        403);
}

TEST_F(CompanionTest, ThePreflightIsAnsweredForTheDevelopmentPage) {
    HttpResponse response = companion.handle(
        request("OPTIONS", "/connect",
                {{"origin", kDevOrigin}, {"access-control-request-method", "POST"}}));
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.headers["Access-Control-Allow-Origin"], kDevOrigin);
    EXPECT_EQ(response.headers["Access-Control-Allow-Headers"], "Content-Type");
    EXPECT_EQ(response.headers["Access-Control-Allow-Methods"], "GET, POST");
}

TEST_F(CompanionTest, AJsonMediaTypeWithParametersCounts) {
    HttpResponse response = companion.handle(request(
        "POST", "/connect",
        {{"origin", kDevOrigin}, {"content-type", "Application/JSON; charset=utf-8"}}, kConfig));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(engine.is_running());
}

TEST_F(CompanionTest, AFailedStartReportsTheControllersText) {
    launcher.exit_code = 1;
    HttpResponse response = companion.handle(
        request("POST", "/connect", {{"origin", kDevOrigin}, {"content-type", "application/json"}},
                kConfig));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(json::parse(response.body), json({{"message", kNeedAdminRights}}));
}

struct Refusal {
    const char* name;
    HttpRequest request;
    int status;
};

TEST_F(CompanionTest, RefusesEveryoneElseBeforeTouchingTheEngine) {
    const std::string json_type = "application/json";
    const Refusal refusals[] = {
        {"no origin (a tool, not a page)",
         request("POST", "/connect", {{"content-type", json_type}}, kConfig), 403},
        {"another web page",
         request("POST", "/connect",
                 {{"origin", "https://example.test"}, {"content-type", json_type}}, kConfig),
         403},
        {"the development port on another host",
         request("POST", "/connect",
                 {{"origin", "http://127.0.0.2:1420"}, {"content-type", json_type}}, kConfig),
         403},
        {"an opaque origin", request("POST", "/connect", {{"origin", "null"}}, kConfig), 403},
        {"the desktop program's origin",
         request("POST", "/connect", {{"origin", "corvane://app"}, {"content-type", json_type}},
                 kConfig),
         403},
        {"another page's preflight",
         request("OPTIONS", "/connect", {{"origin", "https://example.test"}}), 403},
        {"another page's disconnect",
         request("POST", "/disconnect", {{"origin", "https://example.test"}}), 403},
        {"a plain-text body, which a browser sends without a preflight",
         request("POST", "/connect", {{"origin", kDevOrigin}, {"content-type", "text/plain"}},
                 kConfig),
         415},
        {"a form body",
         request("POST", "/connect",
                 {{"origin", kDevOrigin}, {"content-type", "application/x-www-form-urlencoded"}},
                 kConfig),
         415},
        {"no content type", request("POST", "/connect", {{"origin", kDevOrigin}}, kConfig), 415},
        {"a JSON look-alike type",
         request("POST", "/connect",
                 {{"origin", kDevOrigin}, {"content-type", "application/jsonx"}}, kConfig),
         415},
        {"connect by GET", request("GET", "/connect", {{"origin", kDevOrigin}}), 405},
        {"status by POST", request("POST", "/status", {{"origin", kDevOrigin}}), 405},
        {"an unknown path", request("POST", "/run", {{"origin", kDevOrigin}}), 404},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        HttpResponse response = companion.handle(refusal.request);
        EXPECT_EQ(response.status, refusal.status);
        EXPECT_TRUE(json::parse(response.body).contains("message"));
        if (refusal.status == 403) {
            EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Origin"));
        }
    }
    EXPECT_TRUE(launcher.calls.empty());
    EXPECT_FALSE(fs::exists(config_dir() / "singbox.json"));
}

TEST(CompanionHttp, ReadsARequestHead) {
    auto parsed = parse_head(
        "POST /connect?x=1 HTTP/1.1\r\nHost: 127.0.0.1:17421\r\nOrigin:  http://127.0.0.1:1420 "
        "\r\nContent-Length: 12");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value().method, "POST");
    EXPECT_EQ(parsed.value().path, "/connect");
    EXPECT_EQ(parsed.value().header("origin"), "http://127.0.0.1:1420");
    const auto length = body_length(parsed.value());
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length.value(), 12u);
}

TEST(CompanionHttp, RefusesWhatItCannotReadSafely) {
    const char* heads[] = {
        "GARBAGE",
        "POST http://elsewhere/connect HTTP/1.1",
        "POST /connect HTTP/1.1\r\nno colon here",
        // Two origins: which one would count?
        "POST /connect HTTP/1.1\r\nOrigin: http://127.0.0.1:1420\r\nOrigin: https://example.test",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        EXPECT_FALSE(parse_head(head).ok());
    }
    const char* bodies[] = {
        "POST /connect HTTP/1.1\r\nTransfer-Encoding: chunked",
        "POST /connect HTTP/1.1\r\nContent-Length: 12abc",
        "POST /connect HTTP/1.1\r\nContent-Length: 999999999",
    };
    for (const char* head : bodies) {
        SCOPED_TRACE(head);
        const auto parsed = parse_head(head);
        ASSERT_TRUE(parsed.ok());
        EXPECT_FALSE(body_length(parsed.value()).ok());
    }
}

}  // namespace
}  // namespace corvane::companion
