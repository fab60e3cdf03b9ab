// What goes through the tunnel: the stream's lines, the totals of the tunnel's connections, the
// figures in Russian units, and the meter's reading (its stream dropped and opened again, nothing
// read unless told a source) over a control line of the test's own.

#include "core/engine/traffic.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/desktop/traffic_text.h"
#include "core/desktop/traffic_watch.h"
#include "core/desktop/tray_logic.h"
#include "core/engine/traffic_meter.h"
#include "test_support.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::eventually;

TEST(Traffic, StreamLinesAreReadOnlyWhenTheyAreFigures) {
    EXPECT_EQ(parse_speed_line(R"({"up":1200,"down":84000})")->down, 84000);
    EXPECT_EQ(parse_speed_line(R"({"down":5,"up":7})")->up, 7);
    for (const char* line : {"", "{", R"({"up":1})", R"({"up":-1,"down":2})",
                             R"({"up":"1","down":2})", R"([1,2])", "null"}) {
        EXPECT_FALSE(parse_speed_line(line)) << line;
    }
}

// Two readings: a direct connection and a tunnel one, then the tunnel one has closed and another
// has opened.
const json kFirst = json::parse(R"({"uploadTotal":5100,"downloadTotal":90000,"connections":[
    {"id":"a","chains":["direct"],"upload":5000,"download":80000},
    {"id":"b","chains":["proxy"],"upload":100,"download":10000}]})");
const json kSecond = json::parse(R"({"uploadTotal":5400,"downloadTotal":93000,"connections":[
    {"id":"a","chains":["direct"],"upload":5000,"download":80000},
    {"id":"c","chains":["proxy","urltest"],"upload":300,"download":3000}]})");

TEST(Traffic, CombinedModeCountsOnlyTheTunnelsConnectionsClosedOnesIncluded) {
    TunnelTotals totals("proxy", false);
    ASSERT_TRUE(totals.take(kFirst));
    EXPECT_EQ(totals.sent(), 100);
    EXPECT_EQ(totals.received(), 10000);
    ASSERT_TRUE(totals.take(kSecond));
    // "b" closed with what it carried; "c" reaches the tunnel through a group.
    EXPECT_EQ(totals.sent(), 400);
    EXPECT_EQ(totals.received(), 13000);
    // Something that is no reply changes nothing.
    EXPECT_FALSE(totals.take(json::parse(R"({"connections":5})")));
    EXPECT_EQ(totals.received(), 13000);
    // No connection open: all have closed, and their bytes stay.
    ASSERT_TRUE(totals.take(json::parse(R"({"connections":null})")));
    EXPECT_EQ(totals.received(), 13000);
}

TEST(Traffic, FullModeCountsAllTheEnginesTraffic) {
    TunnelTotals totals("proxy", true);
    ASSERT_TRUE(totals.take(kFirst));
    EXPECT_EQ(totals.sent(), 5100);
    EXPECT_EQ(totals.received(), 90000);
    ASSERT_TRUE(totals.take(kSecond));
    EXPECT_EQ(totals.received(), 93000);
}

TEST(Traffic, TheTunnelIsTheOutboundWithAServerElseTheFirst) {
    EXPECT_EQ(tunnel_outbound_tag(R"({"outbounds":[{"type":"direct","tag":"direct"},
        {"type":"vless","tag":"vless-out","server":"example.org","server_port":443}]})"),
              "vless-out");
    EXPECT_EQ(tunnel_outbound_tag(
                  R"({"outbounds":[{"type":"direct","tag":"proxy"},{"type":"direct","tag":"d"}]})"),
              "proxy");
    // Combined mode: what no rule names goes direct; the tunnel is still the server's outbound.
    EXPECT_EQ(tunnel_outbound_tag(R"({"outbounds":[{"type":"direct","tag":"direct"},
        {"type":"vless","tag":"proxy","server":"example.org","server_port":443}],
        "route":{"final":"direct","rules":[{"domain_suffix":["t.me"],"outbound":"proxy"}]}})"),
              "proxy");
    // Full mode through a selector: the server it starts on.
    EXPECT_EQ(tunnel_outbound_tag(R"({"outbounds":[{"type":"selector","tag":"select",
        "outbounds":["b","a"]},{"type":"vless","tag":"a","server":"a.example","server_port":443},
        {"type":"vless","tag":"b","server":"b.example","server_port":443}]})"),
              "b");
    EXPECT_EQ(tunnel_outbound_tag("not json"), "");
    EXPECT_EQ(tunnel_outbound_tag(R"({"outbounds":[]})"), "");
}

TEST(Traffic, FiguresInRussianUnitsWithADecimalComma) {
    struct Case {
        std::int64_t bytes;
        const char* speed;
        const char* size;
    };
    for (const Case& c : std::initializer_list<Case>{
             {0, "0 бит/с", "0 Б"},
             {100, "800 бит/с", "100 Б"},
             {150'000, "1,2 Мбит/с", "150 КБ"},
             {1'050'000, "8,4 Мбит/с", "1,1 МБ"},
             {356'000'000, "2,8 Гбит/с", "356 МБ"},
             {1'249, "10 Кбит/с", "1,2 КБ"},
             {124'999, "1,0 Мбит/с", "125 КБ"},
         }) {
        EXPECT_EQ(speed_text(c.bytes), c.speed) << c.bytes;
        EXPECT_EQ(size_text(c.bytes), c.size) << c.bytes;
    }
    EXPECT_EQ(speed_line({150'000, 1'050'000, 0, 0}), "↑ 1,2 Мбит/с ↓ 8,4 Мбит/с");
}

TEST(Traffic, TheTooltipShowsTheSpeedOnlyWhileConnectedAndRead) {
    const TrafficFigures figures{150'000, 1'050'000, 1, 2};
    EXPECT_EQ(tray_tooltip(tray_view(ConnectionPhase::Connected), figures),
              "Corvane — Подключено\n↑ 1,2 Мбит/с ↓ 8,4 Мбит/с");
    EXPECT_EQ(tray_tooltip(tray_view(ConnectionPhase::Connected), std::nullopt),
              "Corvane — Подключено");
    EXPECT_EQ(tray_tooltip(tray_view(ConnectionPhase::Disconnected), figures),
              "Corvane — Отключено");
}

TEST(Traffic, ReadOnlyWhileTheWindowIsShownCountingAllInFullMode) {
    const TrafficSource source{{41000, "s"}, "proxy", false};
    EXPECT_FALSE(traffic_wanted(false, source, std::nullopt));
    EXPECT_FALSE(traffic_wanted(true, std::nullopt, ConnectChoice{"full", {}}));
    EXPECT_FALSE(traffic_wanted(true, source, std::nullopt)->count_all);
    EXPECT_FALSE(traffic_wanted(true, source, ConnectChoice{"combined", {"youtube"}})->count_all);
    EXPECT_TRUE(traffic_wanted(true, source, ConnectChoice{"full", {}})->count_all);
}

// A control line whose /traffic streams are scripted: each stream sends its lines, then ends
// the way the script says.
class ScriptedLine final : public LoopbackHttp {
  public:
    struct Stream {
        std::vector<std::string> chunks;
        // After the chunks: fail with this text (the engine dropped the stream), or keep open.
        std::optional<std::string> then_fail;
    };

    void script(std::deque<Stream> streams) {
        std::lock_guard lock(mutex_);
        streams_ = std::move(streams);
    }
    void set_connections(json reply) {
        std::lock_guard lock(mutex_);
        connections_ = std::move(reply);
    }
    int requests(const std::string& target) {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const std::string& asked : asked_) count += asked == target ? 1 : 0;
        return count;
    }
    std::vector<HttpHeaders> headers() {
        std::lock_guard lock(mutex_);
        return headers_;
    }

    Result<std::uint16_t> free_port() override { return std::uint16_t{41000}; }
    Result<HttpReply> get(std::uint16_t, const std::string& target, const HttpHeaders& headers,
                          std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(target);
        headers_.push_back(headers);
        if (target != "/connections")
            return HttpReply{404, "{}"};
        return HttpReply{200, connections_.dump()};
    }
    Result<void> stream(std::uint16_t, const std::string& target, const HttpHeaders& headers,
                        std::chrono::milliseconds, const StreamBytes& on_bytes) override {
        Stream stream;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(target);
            headers_.push_back(headers);
            if (streams_.empty())
                return fail("Connection refused");
            stream = streams_.front();
            streams_.pop_front();
        }
        for (const std::string& chunk : stream.chunks) {
            if (!on_bytes(chunk))
                return {};
        }
        if (stream.then_fail)
            return fail(*stream.then_fail);
        while (on_bytes({})) std::this_thread::sleep_for(5ms);
        return {};
    }

  private:
    std::mutex mutex_;
    std::deque<Stream> streams_;
    json connections_ = json::parse(R"({"uploadTotal":0,"downloadTotal":0,"connections":[]})");
    std::vector<std::string> asked_;
    std::vector<HttpHeaders> headers_;
};

class Figures {
  public:
    void operator()(const TrafficFigures& figures) {
        std::lock_guard lock(mutex_);
        heard_.push_back(figures);
    }
    std::optional<TrafficFigures> last() {
        std::lock_guard lock(mutex_);
        return heard_.empty() ? std::nullopt : std::optional(heard_.back());
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<TrafficFigures> heard_;
};

constexpr TrafficTiming kQuick{50ms, 10ms, 40ms, 1000ms, 1000ms};

TEST(TrafficMeter, ReadsTheStreamAndTheTunnelsTotalsWithTheLinesSecret) {
    ScriptedLine line;
    // A line split across two reads, and one that is no figure.
    line.script({{{R"({"up":10,"do)", "wn\":20}\n{oops}\n",
                   R"({"up":30,"down":40})"
                   "\n"},
                  std::nullopt}});
    line.set_connections(kFirst);
    Figures figures;
    TrafficMeter meter(line, std::ref(figures), kQuick);
    meter.watch(TrafficSource{{41000, "secret"}, "proxy", false});
    ASSERT_TRUE(eventually([&] {
        const auto last = figures.last();
        return last && last->up == 30 && last->down == 40 && last->received == 10000;
    }));
    EXPECT_EQ(figures.last()->sent, 100);
    for (const HttpHeaders& headers : line.headers())
        EXPECT_EQ(headers, (HttpHeaders{{"Authorization", "Bearer secret"}}));
    // The totals come every few seconds, not at every line.
    EXPECT_TRUE(eventually([&] { return line.requests("/connections") >= 3; }));
    meter.watch(std::nullopt);
    EXPECT_FALSE(meter.reading());
    const int asked = line.requests("/connections");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(line.requests("/connections"), asked);
}

TEST(TrafficMeter, ADroppedStreamIsOpenedAgainAfterAGrowingPause) {
    ScriptedLine line;
    // Dropped after one line; then refused twice (the engine busy); then a stream that stays.
    line.script({{{"{\"up\":1,\"down\":2}\n"}, "closed"},
                 {{}, "Connection refused"},
                 {{}, "Connection refused"},
                 {{"{\"up\":5,\"down\":6}\n"}, std::nullopt}});
    Figures figures;
    TrafficMeter meter(line, std::ref(figures), kQuick);
    meter.watch(TrafficSource{{41000, "s"}, "proxy", false});
    ASSERT_TRUE(eventually([&] {
        const auto last = figures.last();
        return last && last->up == 5 && last->down == 6;
    }));
    EXPECT_EQ(meter.streams_opened(), 4);
    EXPECT_EQ(line.requests("/traffic"), 4);
    // Still one stream at a time: the last one stays open, and no other is opened.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(meter.streams_opened(), 4);
}

TEST(TrafficMeter, NothingIsReadWithoutASourceAndANewSourceStartsAfresh) {
    ScriptedLine line;
    Figures figures;
    {
        TrafficMeter meter(line, std::ref(figures), kQuick);
        meter.watch(std::nullopt);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(line.requests("/traffic") + line.requests("/connections"), 0);
        line.script({{{"{\"up\":1,\"down\":1}\n"}, std::nullopt},
                     {{"{\"up\":9,\"down\":9}\n"}, std::nullopt}});
        meter.watch(TrafficSource{{41000, "a"}, "proxy", false});
        ASSERT_TRUE(eventually([&] { return figures.last() && figures.last()->up == 1; }));
        // The same source again changes nothing; another one is a new stream.
        meter.watch(TrafficSource{{41000, "a"}, "proxy", false});
        EXPECT_EQ(meter.streams_opened(), 1);
        meter.watch(TrafficSource{{41001, "b"}, "proxy", false});
        ASSERT_TRUE(eventually([&] { return figures.last() && figures.last()->up == 9; }));
        EXPECT_EQ(meter.streams_opened(), 2);
    }
    // Destroyed while a stream was open: it ended with the meter.
    const std::size_t heard = figures.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(figures.count(), heard);
}

}  // namespace
}  // namespace corvane
