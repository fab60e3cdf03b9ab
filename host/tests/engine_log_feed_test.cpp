// The engine-log event's feed: what the log holds when the page listens, then only new lines,
// again everything when the page listens again, and nothing read while paused.

#include "core/desktop/engine_log_feed.h"

#include <gtest/gtest.h>

#include <mutex>

#include "test_support.h"

namespace corvane {
namespace {

using namespace testing_support;
using nlohmann::json;

// A log the test writes to; every read is counted.
struct GrowingLog final : Connection {
    std::mutex mutex;
    std::vector<EngineLogLine> lines;
    int reads = 0;

    void add(std::int64_t n) {
        std::lock_guard lock(mutex);
        lines.push_back({n, "info", "INFO line " + std::to_string(n)});
    }
    int read_count() {
        std::lock_guard lock(mutex);
        return reads;
    }

    Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t> after) override {
        std::lock_guard lock(mutex);
        ++reads;
        std::vector<EngineLogLine> found;
        for (const EngineLogLine& line : lines)
            if (!after || line.n > *after)
                found.push_back(line);
        return found;
    }
    void set_listener(Listener) override {}
    void open() override {}
    Result<void> request_start(std::string, Done) override { return {}; }
    void request_stop(Done) override {}
    void stop_for_exit() override {}
    void shutdown() override {}
    ConnectionState state() const override { return {}; }
    Result<std::filesystem::path> config_dir() override { return fail("none"); }
};

struct Sent {
    std::mutex mutex;
    std::vector<std::vector<std::int64_t>> payloads;  // the line numbers of each

    void take(const std::string& payload) {
        std::vector<std::int64_t> numbers;
        const json parsed = json::parse(payload);
        for (const json& line : parsed.at("lines"))
            numbers.push_back(line.at("n").get<std::int64_t>());
        std::lock_guard lock(mutex);
        payloads.push_back(numbers);
    }
    std::vector<std::vector<std::int64_t>> seen() {
        std::lock_guard lock(mutex);
        return payloads;
    }
};

TEST(EngineLogFeed, SendsWhatIsThereThenWhatIsNewAndEverythingAgainOnANewListen) {
    GrowingLog log;
    log.add(1);
    log.add(2);
    Sent sent;
    EngineLogFeed feed(
        log, [&](std::string payload) { sent.take(payload); }, std::chrono::milliseconds(5));
    using Payloads = std::vector<std::vector<std::int64_t>>;
    feed.listening();
    ASSERT_TRUE(eventually([&] { return sent.seen().size() == 1; }));
    log.add(3);
    ASSERT_TRUE(eventually([&] { return sent.seen().size() == 2; }));
    EXPECT_EQ(sent.seen(), (Payloads{{1, 2}, {3}}));
    // A page that listens again (a reload) gets the whole log once more: it merges by number.
    feed.listening();
    ASSERT_TRUE(eventually([&] { return sent.seen().size() == 3; }));
    EXPECT_EQ(sent.seen().back(), (std::vector<std::int64_t>{1, 2, 3}));

    // Paused, nothing is read at all (a read under way when paused is left time to end).
    feed.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int reads = log.read_count();
    log.add(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.read_count(), reads);
    EXPECT_EQ(sent.seen().size(), 3u);
    feed.stop();
}

}  // namespace
}  // namespace corvane
