// The connection's worker, watcher, readiness wait and delay over stand-ins for the OS: the order
// of work, the refusals, the engine's own end, adoption of a recorded engine, the exit's one stop.

#include "core/connection/owning_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "core/engine/record.h"
#include "fake_platform.h"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A launch that waits until the test lets it go, as one waiting for the elevation prompt does.
struct GatedLauncher : ElevatedLauncher {
    // The wrapped launcher is kept by reference, so the calls it records and the process ids it
    // hands out stay visible to the test through the fixture's own launcher.
    explicit GatedLauncher(FakeLauncher& inner) : inner(inner) {}

    Result<int> launch_engine(const EngineLaunch& launch) override {
        {
            // The inner block limits the lock to the wait, so the wrapped launch runs without
            // holding the gate's mutex.
            std::unique_lock lock(mutex);
            // The flag is set under the lock before the wait begins, so a test woken by it knows
            // the launch is being held, not merely requested.
            waiting = true;
            changed.notify_all();
            // The predicate covers spurious wakeups and a gate opened before the launch arrives:
            // with open already true the wait returns at once.
            changed.wait(lock, [this] { return open; });
        }
        return inner.launch_engine(launch);
    }
    // The waiting flag is never cleared, so this also returns at once when the launch reached the
    // gate first.
    void wait_until_waiting() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return waiting; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // The gate stays open from here on; later launches pass straight through.
        open = true;
        changed.notify_all();
    }

    FakeLauncher& inner;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool open = false;
};

// Every state the service reports, in order.
struct Heard {
    // Guards states, which the service's listener appends to while the test's thread may be
    // reading.
    std::mutex mutex;
    std::vector<ConnectionState> states;

    void operator()(const ConnectionState& state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    // Hands back a copy made under the lock, so a caller can walk it while further states arrive.
    std::vector<ConnectionState> all() {
        std::lock_guard lock(mutex);
        return states;
    }
    // The changes of phase; a latency figure arriving is a change of the same phase.
    std::vector<std::string> phases() {
        // Neighbouring states with the same phase collapse into one name: connecting, connected,
        // connected with latency 28, disconnected gives three names. A phase that comes back after
        // another one is listed again. The lock is taken only inside all(), because std::mutex
        // must not be locked twice by one thread.
        std::vector<std::string> names;
        for (const ConnectionState& state : all()) {
            if (names.empty() || names.back() != phase_name(state.phase))
                names.emplace_back(phase_name(state.phase));
        }
        return names;
    }
};

using Phases = std::vector<std::string>;

// Builds a real controller and connection over the fakes of FakeEngineWorld. As a base class it is
// constructed before and destroyed after the members below, so the launcher and processes given to
// the controller outlive it.
class Connection : public testing::Test, protected FakeEngineWorld {
  protected:
    // In the timing, the second value is the interval between delay measurements and the last is
    // the deadline for the engine to become ready. The default of 10000ms keeps repeated
    // measurements out of short tests; tests about repeated delays pass 20ms instead.
    OwningConnection& make(ConnectionTiming timing = {50ms, 10000ms, {5ms, 2000ms}},
                           ElevatedLauncher* with_launcher = nullptr) {
        // A second make() destroys the previous controller here, before the previous service.
        // Tests that call make() in a loop therefore reset the service first.
        controller.emplace(EngineEnvironment{folders,
                                             with_launcher ? *with_launcher : launcher,
                                             processes,
                                             {"sing-box-triple", "sing-box"}});
        // The clock is fixed at 7000000, while the first fake engine starts at 5000000 ms. A
        // since_ms value thus shows whether it came from the clock or from the engine.
        service.emplace(
            *controller, &control, [] { return std::int64_t{7000000}; }, timing,
            "http://127.0.0.1:9/probe");
        // The listener goes in before open(), so a state reported while opening is heard too.
        // Adoption of a recorded engine is finished when open() returns, which lets tests check
        // the phase straight after make().
        service->set_listener([this](const ConnectionState& state) { heard(state); });
        service->open();
        return *service;
    }

    // get() empties the future, so each answer can be waited for once. The timed wait before it
    // turns a late answer into a recorded test failure.
    static Result<std::string> wait(std::future<Result<std::string>>& answer) {
        EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
        return answer.get();
    }

    // Asks for a start and gives the future of its answer.
    std::future<Result<std::string>> start(const std::string& config = kConfig) {
        // The promise sits in a shared_ptr because it can only be moved, while a callback stored
        // in a std::function has to be copyable. The callback's copy keeps it alive until the
        // answer is given, even after this function has returned.
        auto answered = std::make_shared<std::promise<Result<std::string>>>();
        const Result<void> queued = service->request_start(
            config, [answered](const Result<std::string>& result) { answered->set_value(result); });
        // A refusal comes back from request_start itself and the callback is then not called, so
        // the future would never be filled. This helper is only for starts that must be accepted.
        EXPECT_TRUE(queued.ok()) << queued.error();
        return answered->get_future();
    }
    // No refusal is looked for here, unlike in start(): success and failure of the stop both
    // arrive through the callback.
    std::future<Result<std::string>> stop() {
        auto answered = std::make_shared<std::promise<Result<std::string>>>();
        service->request_stop(
            [answered](const Result<std::string>& result) { answered->set_value(result); });
        return answered->get_future();
    }

    // The direct outbound stands first on purpose: the delay can be measured through "proxy" only
    // if route.final is honoured, not the order of the list.
    static constexpr const char* kConfig =
        R"({"outbounds":[{"type":"direct"},{"type":"vless","tag":"proxy","server":"vpn.example","server_port":443}],
            "route":{"final":"proxy"}})";

    // The same outbounds with no route, so the traffic falls to the first one, which is direct.
    static constexpr const char* kConfigWithoutFinal =
        R"({"outbounds":[{"type":"direct"},{"type":"vless","tag":"proxy","server":"vpn.example","server_port":443}]})";

    FakeControlLine control;
    Heard heard;
    std::optional<EngineController> controller;
    std::optional<OwningConnection> service;
};

TEST_F(Connection, StartGoesThroughConnectingToConnectedSinceTheEnginesStart) {
    OwningConnection& connection = make();
    auto answer = start();
    EXPECT_EQ(wait(answer).value(), "Connected");
    const ConnectionState state = connection.state();
    EXPECT_EQ(state.phase, ConnectionPhase::Connected);
    EXPECT_EQ(state.since_ms, 5000000);  // engine 4000 started 5000 s after the epoch
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_EQ(heard.phases(), (Phases{"connecting", "connected"}));
    // The connecting state is stamped by the clock, since no engine is running yet; the connected
    // state takes the engine's start.
    EXPECT_EQ(heard.all()[0].since_ms, 7000000);

    auto stopped = stop();
    EXPECT_EQ(wait(stopped).value(), "Disconnected");
    // Disconnected takes the clock's time again and carries neither an error nor a latency.
    EXPECT_EQ(connection.state(), (ConnectionState{ConnectionPhase::Disconnected, 7000000,
                                                   std::nullopt, std::nullopt}));
    EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
}

// The engine is given a control line of its own; every request on it carries the line's secret.
TEST_F(Connection, TheEngineGetsAControlLineAndEveryRequestCarriesItsSecret) {
    make();
    // The configuration brings a clash_api section with settings of its own, and an outbound tag
    // with a space and a slash, which must be escaped to fit one path segment of the request.
    auto answer =
        start(R"({"outbounds":[{"type":"vless","tag":"p r/x","server":"s","server_port":1}],
        "experimental":{"clash_api":{"external_ui":"ui","external_ui_download_url":"https://x",
        "default_mode":"rule"},"cache_file":{"enabled":true}},"route":{"final":"p r/x"}})");
    ASSERT_TRUE(wait(answer).ok());
    // The start is answered without waiting for a delay. The check of the last request further
    // down needs one to have been made.
    ASSERT_TRUE(eventually([&] { return control.delay_requests() > 0; }));
    const auto written = nlohmann::json::parse(read_file(config_dir() / "singbox.json"));
    const nlohmann::json& api = written["experimental"]["clash_api"];
    // Copied out as a string because it is compared with every request's header and, at the end,
    // with the next engine's secret.
    const std::string secret = api["secret"];
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(api["external_controller"], "127.0.0.1:41000");
    // Replaced whole: nothing the configuration brought to the line stays.
    EXPECT_EQ(api.size(), 2u) << api.dump();
    // Unlike clash_api, the cache_file section is merged: the setting it brought stays, and a path
    // in the configuration folder is added.
    EXPECT_EQ(written["experimental"]["cache_file"]["enabled"], true);
    EXPECT_EQ(fs::u8path(written["experimental"]["cache_file"]["path"].get<std::string>()),
              config_dir() / kEngineCacheFile);
    EXPECT_EQ(written["route"]["final"], "p r/x");
    // Covers both kinds of request, the readiness check and the delay, so neither can go out
    // without the secret.
    for (const FakeControlLine::Asked& request : control.requests()) {
        EXPECT_EQ(request.port, 41000);
        EXPECT_EQ(request.headers, (HttpHeaders{{"Authorization", "Bearer " + secret}}))
            << request.target;
    }
    // Readiness is asked first; the delay follows only once the engine is the connection.
    EXPECT_EQ(control.requests().front().target, "/version");
    EXPECT_EQ(control.requests().back().target,
              "/proxies/p%20r%2Fx/delay?url=http%3A%2F%2F127.0.0.1%3A9%2Fprobe&timeout=2000");

    // The next engine gets a new line.
    auto again = start();
    // This start comes while connected, so the running engine is replaced, and the replacement
    // gets a new port and a new secret.
    ASSERT_TRUE(wait(again).ok());
    const auto second = nlohmann::json::parse(read_file(config_dir() / "singbox.json"));
    EXPECT_EQ(second["experimental"]["clash_api"]["external_controller"], "127.0.0.1:41001");
    EXPECT_NE(second["experimental"]["clash_api"]["secret"], secret);
}

TEST_F(Connection, StaysConnectingUntilTheEngineAnswers) {
    // Five readiness requests go unanswered and the sixth succeeds, hence the count of 6 below.
    control.ready_after = 5;
    make();
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    // The repeated checks do not show as states: the page sees a single connecting phase, then
    // connected.
    EXPECT_EQ(heard.phases(), (Phases{"connecting", "connected"}));
    int version_requests = 0;
    for (const FakeControlLine::Asked& request : control.requests())
        version_requests += request.target == "/version" ? 1 : 0;
    EXPECT_EQ(version_requests, 6);
}

// An engine that never answers is ended at the deadline; one that ends first is told in its own
// words, from its log.
TEST_F(Connection, AnEngineThatIsNeverReadyIsAFailedStart) {
    struct Row {
        const char* name;
        bool engine_ends;
        std::string log;
        std::string expected;
    };
    // How the text is chosen: the last line of error level wins over earlier ones and over later
    // INFO lines, so FATAL is told and not the dns ERROR. Its level prefix is cut off and a full
    // stop added. With no error line the last line is used, and "the last words." keeps its single
    // full stop. An empty log gives a fixed text.
    const Row rows[] = {
        {"no answer", false, "", "sing-box не запустился: нет ответа за 1 с."},
        {"ended, error line", true,
         "INFO starting\n+0000 2026-01-01 10:00:00 ERROR [12 0ms] dns: bad server\nINFO "
         "closing\nFATAL[0000] start service: bind: address already in use\n"
         "INFO done\n",
         "sing-box не запустился: start service: bind: address already in use."},
        {"ended, no error line", true, "INFO starting\nINFO the last words.",
         "sing-box не запустился: the last words."},
        {"ended, silent", true, "", "sing-box не запустился после UAC."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With this status the readiness check never succeeds, so a row ends either at the
        // deadline or by the engine's own end.
        control.version_status = 503;
        service.reset();
        // The deadline of 1000ms is the "1 с" in the first row's text.
        make({50ms, 10000ms, {5ms, 1000ms}});
        {
            // The same recorder serves every row; without clearing it, the phases of earlier rows
            // would be compared as well.
            std::lock_guard lock(heard.mutex);
            heard.states.clear();
        }
        // Read before the start, because each launch moves the launcher on to another id.
        const std::uint32_t pid = launcher.next_pid;
        auto answer = start();
        // The engine writes, and perhaps ends, while the program waits for it.
        std::thread engine([&] {
            // Gives the launch time to happen first, so that there is a process to end, while
            // staying well within the deadline of one second.
            std::this_thread::sleep_for(100ms);
            std::ofstream(config_dir() / "engine.log", std::ios::app) << row.log;
            if (row.engine_ends)
                processes.end_by_itself(pid);
        });
        const Result<std::string> result = wait(answer);
        // The thread refers to row and pid by reference, and a failed ASSERT leaves the function
        // at once. Joining first keeps both alive and avoids destroying a running thread, which
        // would terminate the program.
        engine.join();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), row.expected);
        EXPECT_EQ(service->state().phase, ConnectionPhase::Disconnected);
        EXPECT_EQ(service->state().error, row.expected);
        EXPECT_EQ(heard.phases(), (Phases{"connecting", "disconnected"}));
        // Holds for every row: where the engine did not end by itself, the service has ended it at
        // the deadline.
        EXPECT_FALSE(processes.start_time(pid).has_value());
        EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
    }
}

TEST_F(Connection, ThreeFailedDelaysInARowMakeItUnreachableAndOneSuccessClearsIt) {
    // Measures every 20ms, so three failures in a row gather quickly.
    make({50ms, 20ms, {5ms, 2000ms}});
    control.delay = std::nullopt;
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    ASSERT_TRUE(eventually([&] { return !service->state().reachable; }));
    EXPECT_GE(control.delay_requests(), 3);
    // Reachable through the first two failures, with no figure.
    std::vector<ConnectionState> connected;
    // The first connected state must still be reachable and the last must carry no figure, which
    // shows that the verdict came later and not with the first failure.
    for (const ConnectionState& state : heard.all()) {
        if (state.phase == ConnectionPhase::Connected)
            connected.push_back(state);
    }
    ASSERT_GE(connected.size(), 2u);
    EXPECT_TRUE(connected.front().reachable);
    EXPECT_EQ(connected.back().latency_ms, std::nullopt);
    EXPECT_EQ(to_json(service->state())["reachable"], false);

    control.delay = 35;
    ASSERT_TRUE(eventually([&] { return service->state().reachable; }));
    EXPECT_EQ(service->state().latency_ms, 35);
    // check_tunnel() answers with the measured figure itself, not only with success; with no
    // connection it gives an error, as the last line of this test expects.
    EXPECT_EQ(service->check_tunnel().value(), 35);

    // A new connection starts reachable.
    control.delay = std::nullopt;
    ASSERT_TRUE(eventually([&] { return !service->state().reachable; }));
    auto stopped = stop();
    ASSERT_TRUE(wait(stopped).ok());
    // Reachability belongs to a connection: leaving it restores the default of true, although the
    // last delays failed.
    EXPECT_TRUE(service->state().reachable);
    EXPECT_FALSE(service->check_tunnel().ok());
}

TEST_F(Connection, AFailedStartEndsDisconnectedWithItsText) {
    make();
    // The launch's exit code of 1 has to reach the user as the text about administrator rights.
    launcher.exit_code = 1;
    auto answer = start();
    EXPECT_EQ(wait(answer).error(), kNeedAdminRights);
    EXPECT_EQ(service->state(), (ConnectionState{ConnectionPhase::Disconnected, 7000000,
                                                 kNeedAdminRights, std::nullopt}));

    // The next request clears the error as it begins.
    launcher.exit_code = 0;
    auto again = start();
    // States so far: 0 connecting, 1 disconnected with the error, 2 connecting again. Reading
    // index 2 straight after start() also requires the new state to be reported before
    // request_start returns.
    EXPECT_EQ(heard.all().at(2).error, std::nullopt);
    EXPECT_TRUE(wait(again).ok());
}

// A change of mode or services starts the engine again while connected: the connection goes on,
// and so does its time. A start after a disconnect is a new connection from its engine's start.
TEST_F(Connection, AStartWhileConnectedKeepsTheConnectionsStart) {
    make();
    auto first = start();
    ASSERT_TRUE(wait(first).ok());
    ASSERT_EQ(service->state().since_ms, 5000000);  // engine 4000

    auto replaced = start();
    ASSERT_TRUE(wait(replaced).ok());
    // Each launch takes the next id and starts one second later: 4000 at 5000 s, 4001 at 5001 s,
    // 4002 at 5002 s.
    EXPECT_EQ(processes.start_time(4001), 5001u);
    EXPECT_FALSE(processes.start_time(4000));
    // The page's timer runs on through the replacement itself.
    std::vector<std::int64_t> connecting_since;
    for (const ConnectionState& state : heard.all()) {
        if (state.phase == ConnectionPhase::Connecting)
            connecting_since.push_back(state.since_ms);
    }
    // The first connecting state has the clock's time; the second, begun while connected, keeps
    // the 5000000 of the connection it continues.
    EXPECT_EQ(connecting_since, (std::vector<std::int64_t>{7000000, 5000000}));
    EXPECT_EQ(service->state().phase, ConnectionPhase::Connected);
    EXPECT_EQ(service->state().since_ms, 5000000);

    // The old engine outlives every attempt to end it: still the same connection, told why.
    processes.refuse_plain = processes.refuse_elevated = true;
    auto kept = start();
    // The answer is a failure but the phase is still connected: the old engine must be stopped
    // before another is launched, so nothing new was started.
    EXPECT_EQ(wait(kept).error(), "Не удалось остановить sing-box.");
    EXPECT_EQ(service->state().phase, ConnectionPhase::Connected);
    EXPECT_EQ(service->state().since_ms, 5000000);
    EXPECT_EQ(service->state().error, "Не удалось остановить sing-box.");

    processes.refuse_plain = processes.refuse_elevated = false;
    auto stopped = stop();
    ASSERT_TRUE(wait(stopped).ok());
    auto fresh = start();
    ASSERT_TRUE(wait(fresh).ok());
    // The refused start used up no id, so the new engine is 4002, and its 5002 s become 5002000
    // ms.
    EXPECT_EQ(service->state().since_ms, 5002000);  // engine 4002's own start
}

TEST_F(Connection, AStartWhileAStartOrStopIsPendingIsRefusedAndChangesNothing) {
    GatedLauncher gated(launcher);
    OwningConnection& connection = make({50ms, 10000ms, {5ms, 2000ms}}, &gated);
    auto first = start();
    // From here the first start is certainly inside its launch, so the requests below meet a
    // pending start whatever the timing of the threads.
    gated.wait_until_waiting();

    bool answered = false;
    const Result<void> second = connection.request_start(
        kConfig, [&answered](const Result<std::string>&) { answered = true; });
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Подключение уже выполняется.");
    EXPECT_EQ(heard.phases(), Phases{"connecting"});

    // A stop is not refused: it waits its turn, and a start behind it is refused too.
    auto stopped = stop();
    // A refused request never calls its callback, so none is needed here.
    EXPECT_EQ(connection.request_start(kConfig, nullptr).error(), "Подключение уже выполняется.");

    // Until this call the pending start cannot finish; waiting for either answer earlier would
    // never succeed.
    gated.release();
    EXPECT_EQ(wait(first).value(), "Connected");
    EXPECT_EQ(wait(stopped).value(), "Disconnected");
    // Checked only after both accepted requests have been answered, so a late call for the refused
    // one would have had time to show.
    EXPECT_FALSE(answered);
    EXPECT_EQ(launcher.calls.size(), 1u);
    EXPECT_EQ(heard.phases(), (Phases{"connecting", "connected", "disconnecting", "disconnected"}));
}

TEST_F(Connection, AnEngineThatEndsByItselfIsNoticedAndForgotten) {
    make();
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    // Nothing is asked of the service here: it has to find out by itself that the process is gone.
    processes.end_by_itself(4000);
    ASSERT_TRUE(
        eventually([&] { return service->state().phase == ConnectionPhase::Disconnected; }));
    EXPECT_EQ(service->state().error, "sing-box неожиданно завершился.");
    EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
    // There is no disconnecting phase, because nobody asked for a stop.
    EXPECT_EQ(heard.phases(), (Phases{"connecting", "connected", "disconnected"}));
}

TEST_F(Connection, AStopThatFailsStaysConnectedWithItsText) {
    make();
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    processes.refuse_plain = processes.refuse_elevated = true;
    auto stopped = stop();
    EXPECT_EQ(wait(stopped).error(), "Не удалось остановить sing-box.");
    const ConnectionState state = service->state();
    EXPECT_EQ(state.phase, ConnectionPhase::Connected);
    // The time returns to the engine's start, not to the moment when the stop was asked for.
    EXPECT_EQ(state.since_ms, 5000000);
    EXPECT_EQ(state.error, "Не удалось остановить sing-box.");
    // A change of phase drops the latency, so the figure must be measured anew once the connection
    // is back.
    EXPECT_TRUE(eventually([&] { return service->state().latency_ms == 28; }));
    // The record stays as long as the engine runs, so that a later opening can still adopt it.
    EXPECT_TRUE(fs::exists(config_dir() / "engine.json"));
}

TEST_F(Connection, ARecordedEngineThatStillRunsIsAdoptedAndDisconnectEndsIt) {
    processes.add(777, 3000);
    processes.commands[777] = {"/opt/sing-box", config_dir() / "singbox.json"};
    // This service did not launch the engine, so it can learn the port and secret only from the
    // written configuration. The values 41999 and s3cret differ from what the fakes hand out and
    // reappear in the request.
    write_file(config_dir() / "singbox.json", with_control_line(kConfig, {41999, "s3cret"}));
    // The identity is taken from the live process, so record and process agree and the engine
    // counts as the recorded one.
    ASSERT_TRUE(
        write_engine_record(config_dir() / "engine.json", {777, *processes.identify(777)}).ok());
    OwningConnection& connection = make();
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Connected);
    EXPECT_EQ(connection.state().since_ms, 3000000);
    ASSERT_TRUE(eventually([&] { return connection.state().latency_ms == 28; }));
    // The very first request is already a delay: an adopted engine is not put through the
    // readiness check.
    const FakeControlLine::Asked asked = control.requests().at(0);
    EXPECT_EQ(asked.port, 41999);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(asked.target.rfind("/proxies/proxy/delay?", 0), 0u) << asked.target;
    EXPECT_EQ(asked.headers, (HttpHeaders{{"Authorization", "Bearer s3cret"}}));

    auto stopped = stop();
    EXPECT_EQ(wait(stopped).value(), "Disconnected");
    EXPECT_FALSE(processes.start_time(777).has_value());
    EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
}

TEST_F(Connection, ARecordNamingAStrangerOrNobodyIsRemovedAndNothingIsTouched) {
    struct Row {
        const char* name;
        std::optional<ProcessStartTime> live_start;  // the process now under that id
        std::string record_text;
    };
    // The first four rows differ from the live process in a single point each: start time, boot,
    // owner or executable. One mismatch is enough to disown it, since an id may have been given to
    // another process. The rest cover an absent process, missing members, an id of the wrong type
    // and a bare number where an object is expected.
    const Row rows[] = {
        {"another start time", 3999,
         R"({"pid":777,"startTime":3000,"boot":"fake-boot","executable":"","arguments":[],"owner":"1000"})"},
        {"another boot", 3000,
         R"({"pid":777,"startTime":3000,"boot":"earlier","executable":"","arguments":[],"owner":"1000"})"},
        {"another owner", 3000,
         R"({"pid":777,"startTime":3000,"boot":"fake-boot","executable":"","arguments":[],"owner":"0"})"},
        {"another program", 3000,
         R"({"pid":777,"startTime":3000,"boot":"fake-boot","executable":"/x","arguments":[],"owner":"1000"})"},
        {"gone", std::nullopt,
         R"({"pid":777,"startTime":3000,"boot":"fake-boot","executable":"","arguments":[],"owner":"1000"})"},
        {"an older host's record", 3000, R"({"pid":777,"startTime":3000,"executable":""})"},
        {"garbled", 3000, R"({"pid":"777"})"},
        {"not JSON", 3000, "777"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears away the process of the previous row, so that each row begins with nobody under
        // the id.
        processes.end_by_itself(777);
        if (row.live_start)
            processes.add(777, *row.live_start);
        write_file(config_dir() / "engine.json", row.record_text);
        OwningConnection& connection = make();
        EXPECT_EQ(connection.state().phase, ConnectionPhase::Disconnected);
        EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
        // The stranger is still running with its own start time; in the "gone" row both sides are
        // empty.
        EXPECT_EQ(processes.start_time(777), row.live_start);
        // The counters run on across the rows, so zero means that no row so far tried to end
        // anything.
        EXPECT_EQ(processes.plain_calls + processes.elevated_calls, 0);
        // Ends the service before the next row writes its record and make() replaces the
        // controller.
        service.reset();
    }
}

TEST_F(Connection, TheDelayIsMeasuredThroughTheTrafficsOutboundOrIsNull) {
    make({50ms, 20ms, {5ms, 2000ms}});
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    ASSERT_TRUE(eventually([&] { return service->state().latency_ms == 28; }));

    // The traffic leaves directly (the first outbound, no route.final): nothing to measure. The
    // figure stays null and, however many intervals pass, the tunnel is not judged unreachable
    // for it. Counted once the new engine is the connection: a request the old one had under
    // way when it was replaced is counted by then, and none can start for it afterwards.
    auto again = start(kConfigWithoutFinal);
    ASSERT_TRUE(wait(again).ok());
    const int measured = control.delay_requests();
    std::this_thread::sleep_for(200ms);  // ten measuring intervals
    EXPECT_EQ(service->state().latency_ms, std::nullopt);
    EXPECT_TRUE(service->state().reachable);
    EXPECT_EQ(control.delay_requests(), measured);
    // Asked directly, the check reports an error when there is nothing to measure, and this too
    // must not mark the connection unreachable.
    EXPECT_FALSE(service->check_tunnel().ok());
    EXPECT_TRUE(service->state().reachable);
}

TEST_F(Connection, AFailedDelayGivesNull) {
    control.delay = std::nullopt;
    make();
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    // Waiting for a request shows that the figure is missing because a measurement failed, not
    // because none was tried. One failure is below the three that make the connection unreachable.
    ASSERT_TRUE(eventually([&] { return control.delay_requests() > 0; }));
    EXPECT_EQ(service->state().latency_ms, std::nullopt);
    EXPECT_TRUE(service->state().reachable);
}

TEST_F(Connection, TheExitStopsOnceEvenWhenTheStopFails) {
    make();
    auto answer = start();
    ASSERT_TRUE(wait(answer).ok());
    processes.refuse_plain = processes.refuse_elevated = true;
    service->stop_for_exit();
    service->stop_for_exit();
    // The first call tries to end the engine and is refused; the second must not try again, or the
    // user could be asked for rights twice on the way out.
    EXPECT_EQ(processes.elevated_calls, 1);
    EXPECT_TRUE(fs::exists(config_dir() / "engine.json"));
    // After the exit's stop, nothing starts again.
    EXPECT_EQ(service->request_start(kConfig, nullptr).error(), "Подключение уже выполняется.");
}

TEST(EngineRecordFile, RoundTripsOwnerOnly) {
    TempDir temp;
    const fs::path file = temp.path() / "engine.json";
    // The values probe what a round trip could lose: a start time above 32 bits, a path with
    // typographic quotes, backslashes, and optional members. Absent arguments in the second record
    // and an empty list in the third must remain different.
    const EngineRecord records[] = {
        {4242,
         {123456789012345ULL, "0b1c-boot", (temp.path() / "sing-box ‘q’").string(),
          std::vector<std::string>{"run", "-c", "/x/singbox.json"}, "0"}},
        // What an elevated engine shows on Windows: no boot, no arguments.
        {4243, {7, "", "C:\\sing-box.exe", std::nullopt, "S-1-5-21-1"}},
        {4244, {7, "b", "", std::vector<std::string>{}, std::nullopt}},
    };
    for (const EngineRecord& record : records) {
        // All records go to the same path, so each write after the first must replace the old
        // contents completely.
        ASSERT_TRUE(write_engine_record(file, record).ok());
        EXPECT_EQ(read_engine_record(file), record);
    }
#ifndef _WIN32
    // The record may be read and written by its owner alone; Windows has no matching permission
    // bits, so the check is left out there.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    remove_engine_record(file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_engine_record(file), std::nullopt);
}

}  // namespace
}  // namespace corvane
