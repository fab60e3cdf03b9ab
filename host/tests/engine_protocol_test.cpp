/*
 * Checks the JSON lines exchanged with the engine service, in both directions, and the reader that
 * cuts a byte stream into such lines. Requests are tested from a table of raw lines, each either
 * accepted with a kind and id or refused with an error. Further tests encode requests, replies and
 * state events and parse them back, comparing the fields that must survive. The last ones feed
 * malformed replies to parse_reply and uneven chunks to LineReader.
 */
#include <gtest/gtest.h>

#include <variant>

#include "core/connection/service_protocol.h"

namespace corvane {
namespace {

using nlohmann::json;

// One raw line and its expected outcome. A row with a kind must also have an id, because the test
// dereferences it without looking. The error is compared for refused rows alone, so accepted ones
// leave it empty.
struct RequestCase {
    // Becomes part of the test's name, so it must be unique in the table and use just letters,
    // digits and underscores.
    const char* name;
    std::string line;
    std::optional<RequestKind> kind;  // nothing: refused
    std::optional<std::int64_t> id;   // the id a refusal answers, or the request's
    const char* error;
};

// A refusal carries the id whenever the line gave a usable one: the unknown request with id 6 is
// refused to 6, while the text id "1" yields no id. The last row is one byte over kMaxLineBytes
// and has an error of its own, so length is told apart from bad JSON.
std::vector<RequestCase> request_cases() {
    return {
        {"start", R"({"id":1,"request":"start","config":{"log":{}}})", RequestKind::Start, 1, ""},
        {"stop", R"({"id":2,"request":"stop"})", RequestKind::Stop, 2, ""},
        {"state", R"({"id":3,"request":"state"})", RequestKind::State, 3, ""},
        {"subscribe", R"({"request":"subscribe","id":4})", RequestKind::Subscribe, 4, ""},
        {"log_after", R"({"id":5,"request":"log","after":17})", RequestKind::Log, 5, ""},
        {"start_blocked", R"({"id":6,"request":"start","config":{},"block":{"allowLan":false}})",
         RequestKind::Start, 6, ""},
        {"end_block", R"({"id":7,"request":"end-block"})", RequestKind::EndBlock, 7, ""},
        {"traffic_line", R"({"id":8,"request":"traffic-line"})", RequestKind::TrafficLine, 8, ""},
        {"block_not_object", R"({"id":8,"request":"start","config":{},"block":true})", std::nullopt,
         8, kBadRequest},
        {"block_without_choice", R"({"id":9,"request":"start","config":{},"block":{}})",
         std::nullopt, 9, kBadRequest},
        {"block_choice_text",
         R"({"id":10,"request":"start","config":{},"block":{"allowLan":"yes"}})", std::nullopt, 10,
         kBadRequest},
        {"not_json", "garbage", std::nullopt, std::nullopt, kBadRequest},
        {"empty", "", std::nullopt, std::nullopt, kBadRequest},
        {"array", "[1,2]", std::nullopt, std::nullopt, kBadRequest},
        {"no_id", R"({"request":"state"})", std::nullopt, std::nullopt, kBadRequest},
        {"text_id", R"({"id":"1","request":"state"})", std::nullopt, std::nullopt, kBadRequest},
        {"unknown", R"({"id":6,"request":"format_disk"})", std::nullopt, 6, kUnknownRequest},
        {"start_without_config", R"({"id":7,"request":"start"})", std::nullopt, 7, kBadRequest},
        {"start_config_text", R"({"id":8,"request":"start","config":"{}"})", std::nullopt, 8,
         kBadRequest},
        {"log_after_text", R"({"id":9,"request":"log","after":"x"})", std::nullopt, 9, kBadRequest},
        {"bad_utf8", "{\"id\":1,\"request\":\"st\xff\"}", std::nullopt, std::nullopt, kBadRequest},
        {"too_deep", std::string(100, '[') + std::string(100, ']'), std::nullopt, std::nullopt,
         kBadRequest},
        {"too_long", std::string(kMaxLineBytes + 1, ' '), std::nullopt, std::nullopt,
         kRequestTooLong},
    };
}

class RequestParsing : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestParsing, ReadsRequestsAndRefusesTheRestWithTheirId) {
    const RequestCase& c = GetParam();
    const auto parsed = parse_request(c.line);
    if (c.kind) {
        // An ASSERT, since std::get on the other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<ServiceRequest>(parsed));
        const auto& request = std::get<ServiceRequest>(parsed);
        EXPECT_EQ(request.kind, *c.kind);
        EXPECT_EQ(request.id, *c.id);
    } else {
        ASSERT_TRUE(std::holds_alternative<RequestRefusal>(parsed));
        const auto& refusal = std::get<RequestRefusal>(parsed);
        // Both sides are optionals, so a row without an id also demands that the refusal has none.
        EXPECT_EQ(refusal.id, c.id);
        EXPECT_EQ(refusal.error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, RequestParsing, testing::ValuesIn(request_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineProtocol, RequestsAndRepliesRoundTrip) {
    ServiceRequest start;
    start.id = 41;
    start.kind = RequestKind::Start;
    // The explicit json::array keeps the outer list an array; the braces inside it make the object
    // {"type":"direct"}.
    start.config = {{"outbounds", json::array({{{"type", "direct"}}})}};
    const std::string line = encode_request(start);
    ASSERT_EQ(line.back(), '\n');
    // The encoder ends the line with a newline, and it is cut off here because parse_request is
    // given the bare line, as LineReader would deliver it.
    const auto parsed = std::get<ServiceRequest>(parse_request(line.substr(0, line.size() - 1)));
    EXPECT_EQ(parsed.config, start.config);
    // A start without a choice must come back with no block at all, which is different from a
    // block whose choice is false.
    EXPECT_FALSE(parsed.block);
    // The user's choice travels with the start, and the block comes back in the state.
    start.block = BlockChoice{false};
    const std::string blocked = encode_request(start);
    EXPECT_EQ(std::get<ServiceRequest>(parse_request(blocked.substr(0, blocked.size() - 1))).block,
              start.block);

    ConnectionState state;
    state.phase = ConnectionPhase::Connected;
    state.since_ms = 1700000000123;
    state.latency_ms = 42;
    const auto ok = parse_reply(encode_ok(41, state));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, 41);
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->state, state);

    // A line whose id could not be read is still answered, so an error has to travel without an
    // id.
    const auto refused = parse_reply(encode_error(std::nullopt, "Нет прав."));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->id);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, "Нет прав.");

    // From here the same state object is changed step by step; each field is reset before the next
    // case so that one optional text at a time is under test.
    state.error = "sing-box неожиданно завершился.";
    state.phase = ConnectionPhase::Disconnected;
    const auto event = parse_reply(encode_state_event(state));
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->is_event);
    EXPECT_EQ(event->state, state);

    // The reason a restart after a change of network shows travels too.
    state.error.reset();
    state.phase = ConnectionPhase::Connecting;
    state.reason = "Восстановление подключения…";
    const auto recovering = parse_reply(encode_state_event(state));
    ASSERT_TRUE(recovering);
    EXPECT_EQ(recovering->state, state);

    state.reason.reset();
    state.phase = ConnectionPhase::Disconnected;
    state.blocking = true;
    const auto blocking = parse_reply(encode_state_event(state));
    ASSERT_TRUE(blocking);
    EXPECT_EQ(blocking->state, state);
    // A number in place of a boolean refuses the whole event; it is not read as true.
    EXPECT_FALSE(parse_reply(
        R"({"event":"connection-state","state":{"state":"disconnected","since":1,"blocking":1}})"));

    // The engine's line for its starter; whether all its traffic counts is the program's call.
    const TrafficSource source{{45678, "0a1b2c"}, "proxy", true};
    const auto line_reply = parse_reply(encode_ok_traffic(43, source));
    ASSERT_TRUE(line_reply);
    EXPECT_EQ(line_reply->id, 43);
    // The source was encoded with true as its last field and comes back with false, so that field
    // is not carried by the reply.
    EXPECT_EQ(line_reply->traffic, (TrafficSource{{45678, "0a1b2c"}, "proxy", false}));
}

TEST(EngineProtocol, RepliesThatAreNotTheProtocolAreRefused) {
    // Among the refused lines are a failure without its error text, an unknown state name, ports
    // outside 1 to 65535 (0 and 70000), and traffic that lacks its secret or is plain text.
    for (const char* line : {"", "{}", R"({"id":1})", R"({"id":1,"ok":false})",
                             R"({"id":1,"ok":true,"state":{"state":"flying","since":1}})",
                             R"({"event":"other","state":{}})", "[]",
                             R"({"id":1,"ok":true,"traffic":{"port":0,"secret":"a","tunnel":""}})",
                             R"({"id":1,"ok":true,"traffic":{"port":70000,"secret":"a","tunnel":""}})",
                             R"({"id":1,"ok":true,"traffic":{"port":80,"tunnel":"proxy"}})",
                             R"({"id":1,"ok":true,"traffic":"127.0.0.1:80"})"})
        EXPECT_FALSE(parse_reply(line)) << line;
}

TEST(LineReader, SplitsAcrossReadsAndDropsOverlongLines) {
    // The limit is 8 bytes, small enough for the ten digits below to exceed it.
    LineReader reader(8);
    reader.feed("ab");
    bool too_long = false;
    EXPECT_FALSE(reader.next(too_long));
    reader.feed("c\n\n0123456789");
    // The two finished lines are still waiting to be taken; it is the unfinished tail of ten bytes
    // that has overflowed.
    EXPECT_TRUE(reader.overflowing());
    reader.feed("more\nok\n");
    std::vector<std::pair<std::string, bool>> lines;
    while (auto line = reader.next(too_long)) lines.emplace_back(*line, too_long);
    // "ab" and "c" join into one line, and the empty line is kept. The overlong line is reported
    // once, as empty text with the flag set, and "more" is swallowed with it up to its newline.
    // The flag is false again for "ok", so next sets it for each line it returns.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"abc", false}, {"", false}, {"", true}, {"ok", false}};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(reader.overflowing());
}

}  // namespace
}  // namespace corvane
