// One desktop run against a shell that plays a scripted loop and records what it is asked to do,
// with the time turned by hand: each case is a start, the user's and the system's acts, and the
// shell's calls they lead to.

#include "core/desktop/run_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/desktop/account_key.h"
#include "core/desktop/preferences_file.h"
#include "fake_platform.h"

namespace corvane {
namespace {

using namespace testing_support;
using Calls = std::vector<std::string>;

// Passed to the run as its delay; it shows up in the expected calls as "timer 60", because the
// shell logs timers in seconds.
constexpr std::chrono::seconds kDelay{60};

// Time stands still between steps: it moves when a scripted timer runs out or by "wait 3 min", so
// no test waits out a real delay.
struct TurnedClock final : DesktopClock {
    time_point at{};
    time_point now() const override { return at; }
};

// A connection whose phase the script sets; it records the exit's stop.
struct ScriptedConnection final : Connection {
    // Points at the shell's own list, so the stops are logged in order among the shell's calls.
    // World sets it before the run.
    Calls* calls = nullptr;
    Listener listener;
    ConnectionState current;
    TempDir folder;

    // Calls the listener on the caller's thread; whatever the run posts in answer is run by the
    // drain() after the step.
    void set(ConnectionPhase phase) {
        current.phase = phase;
        if (listener)
            listener(current);
    }

    void set_listener(Listener l) override { listener = std::move(l); }
    void open() override {}
    // Accepts the start but neither calls the callback nor moves the phase: a script has to play
    // the phases itself with "connecting" and "connected".
    Result<void> request_start(std::string, Done) override { return {}; }
    // Logged as "stop", apart from the exit's "stop engine", so that a disconnect from the tray
    // cannot pass for the end of the run.
    void request_stop(Done) override { calls->push_back("stop"); }
    void stop_for_exit() override { calls->push_back("stop engine"); }
    // Once the listener is gone, a later set() changes the phase and tells nobody.
    void shutdown() override { listener = nullptr; }
    ConnectionState state() const override { return current; }
    // Without a connected phase there is nowhere to read from, which lets the tests tie the
    // reading of traffic to the connection.
    std::optional<TrafficSource> traffic_source() const override {
        if (current.phase != ConnectionPhase::Connected)
            return std::nullopt;
        return TrafficSource{{41000, "secret"}, "proxy", false};
    }
    Result<std::filesystem::path> config_dir() override { return folder.path(); }
    // Through the engine service a read of the log is a request that may wait: never on the
    // window's thread.
    std::thread::id ui_thread = std::this_thread::get_id();
    // Atomic because the reads are expected off the window's thread while the test's thread looks
    // at the counts.
    std::atomic<int> log_reads{0};
    std::atomic<int> log_reads_on_ui{0};
    // Holds a single line, numbered 1. A reader that passes 1 or more as the last number seen gets
    // an empty list, so repeated reads still bring the page one event.
    Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t> after) override {
        ++log_reads;
        if (std::this_thread::get_id() == ui_thread)
            ++log_reads_on_ui;
        if (after && *after >= 1)
            return std::vector<EngineLogLine>{};
        return std::vector<EngineLogLine>{{1, "info", "INFO sing-box started"}};
    }
};

// A keyring that asks the user: a read waits for the answer.
struct AskingKeyring final : SecretStore {
    std::promise<void> answer;
    // Made from `answer`, which therefore has to be declared before it. It is shared so that more
    // than one read can wait for the same answer.
    std::shared_future<void> answered = answer.get_future().share();
    bool given = false;

    // A promise can be fulfilled once and throws the second time; `given` makes a repeated call
    // harmless.
    void give_answer() {
        if (!given)
            answer.set_value();
        given = true;
    }
    // Blocks its thread until give_answer(), so the script has to contain "keyring answers" before
    // a plain "timer" step, which waits for the background queue to fall idle.
    Result<std::string> read_secret(std::string_view) override {
        answered.wait();
        return std::string("stored-key");
    }
    Result<void> write_secret(std::string_view, std::string_view) override { return {}; }
};

// An engine's control line whose /traffic stream sends one figure and then stays open until the
// reader ends it.
struct OneFigureLine final : LoopbackHttp {
    // `opened` counts the streams ever begun and `open_now` those still running; together they
    // tell "read once" from "read once and ended".
    std::atomic<int> opened{0};
    std::atomic<int> open_now{0};

    Result<std::uint16_t> free_port() override { return std::uint16_t{41000}; }
    Result<HttpReply> get(std::uint16_t, const std::string&, const HttpHeaders&,
                          std::chrono::milliseconds) override {
        return HttpReply{200, R"({"uploadTotal":0,"downloadTotal":0,"connections":[]})"};
    }
    // Keeps the calling thread until the reader's callback returns false. After the one figure it
    // offers empty bytes every 5 ms, which gives the reader regular chances to end the stream.
    Result<void> stream(std::uint16_t, const std::string&, const HttpHeaders&,
                        std::chrono::milliseconds, const StreamBytes& on_bytes) override {
        ++opened;
        ++open_now;
        if (on_bytes("{\"up\":1000,\"down\":2000}\n")) {
            while (on_bytes({})) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        --open_now;
        return {};
    }
};

struct NoLoginItem final : LoginItem {
    Result<void> register_program(const fs::path&, const std::vector<std::string>&) override {
        return {};
    }
    Result<void> unregister() override { return {}; }
    Result<bool> is_registered() override { return false; }
};

// Plays the shell: the window's visibility as a toolkit tells it (hiding a shown window is a
// hide event, showing a hidden one a show event), one timer, and a loop that acts out a script.
struct ScriptedShell final : DesktopShell {
    Calls calls;
    bool in_loop = false;
    // The tray's states and the page's state events are left out unless asked for.
    bool record_tray = false;
    // Without a tray a close is expected to minimize the window rather than hide it.
    bool has_tray = true;
    // True: the page is dropped and made again within the run. False: giving the page up ends the
    // run with TrayOnly as the next mode.
    bool in_this_run = false;
    // True claims the instance, false says that another one runs, and an error is a claim that
    // failed; the last two end the run before anything is made.
    Result<bool> claim_answer = true;
    bool visible = false;
    // Nothing while no timer runs. There is one slot, so a new start replaces the running timer.
    std::optional<std::chrono::milliseconds> timer;
    // Posted from the connection's and the traffic meter's threads too.
    std::mutex posted_mutex;
    // Reached from several threads, so each access holds `posted_mutex`.
    std::deque<std::function<void()>> posted;
    std::vector<std::string> script;
    std::optional<int> exit_status;
    DesktopEvents* events = nullptr;
    ScriptedConnection* connection = nullptr;
    TurnedClock* clock = nullptr;
    SerialQueue* background = nullptr;
    // Set by the keyring test alone; the step "keyring answers" needs it, as calling an empty
    // function throws.
    std::function<void()> keyring_answer;

    void attach(DesktopEvents& e) override { events = &e; }
    std::filesystem::path program_file() const override { return "/opt/corvane/corvane"; }
    // Logs what the claim asks of an instance that already runs: "activate" to bring it forward,
    // "again" for a start that follows another run.
    Result<bool> claim_instance(const InstanceClaim& claim) override {
        calls.push_back(std::string("claim") + (claim.activate ? " activate" : "") +
                        (claim.starting_again ? " again" : ""));
        return claim_answer;
    }
    Result<void> answer_later_launches() override { return {}; }
    void hook_quit() override {}
    bool tray_available() const override { return has_tray; }
    void show_tray() override {}
    // Calls before and after the loop are left out even when recording is on, so the expected
    // lists hold the changes the script caused.
    void show_tray_state(const TrayView& view) override {
        if (in_loop && record_tray)
            calls.push_back("tray " + view.tooltip);
    }
    Result<void> make_page(const PageSetup& setup) override {
        calls.push_back("make page");
        EXPECT_EQ(setup.storage_dir.filename(), "webview");
        return {};
    }
    // Logs "no key yet" only when the key is missing; a key that is present has to be the one
    // World stored.
    void load_page(const nlohmann::json& first_screen) override {
        calls.push_back("load page");
        // A key not read in time is left out, and the page asks for it.
        if (first_screen.contains("accountKey"))
            EXPECT_EQ(first_screen.at("accountKey"), "stored-key");
        else
            calls.push_back("no key yet");
    }
    // Clears the visibility without the hidden event, so dropping the page starts no new count.
    void drop_page() override {
        calls.push_back("drop page");
        visible = false;
    }
    bool drops_page_in_this_run() const override { return in_this_run; }
    // The call is logged before the event goes out, so what the run does in answer comes after it:
    // "show", then "timer off". Showing a visible window logs the call but sends no event.
    void show() override {
        calls.push_back("show");
        if (!visible) {
            visible = true;
            events->on_window_shown();
        }
    }
    void unminimize() override { calls.push_back("unminimize"); }
    void focus() override { calls.push_back("focus"); }
    // Sends the event only for a window that was visible. That is why a close gives "hide", "timer
    // 60", while the hide at the end of a run whose window is already hidden stands alone.
    void hide() override {
        calls.push_back("hide");
        if (visible) {
            visible = false;
            events->on_window_hidden();
        }
    }
    // The window still counts as visible and no hidden event is sent, so no count towards dropping
    // the page begins.
    void minimize() override {
        calls.push_back("minimize");
        visible = true;
    }
    bool window_visible() const override { return visible; }
    // Connection state events are left out unless the tray is recorded, which keeps the tables
    // free of two lines for each phase change.
    void broadcast(std::string_view event, std::string_view) override {
        if (event != kConnectionStateEvent || record_tray)
            calls.push_back("event " + std::string(event));
    }
    // Queues the task without running it, whichever thread calls; drain() runs it on the loop's
    // thread.
    void post(std::function<void()> task) override {
        std::lock_guard lock(posted_mutex);
        posted.push_back(std::move(task));
    }
    bool anything_posted() {
        std::lock_guard lock(posted_mutex);
        return !posted.empty();
    }
    void start_timer(std::chrono::milliseconds delay) override {
        timer = delay;
        calls.push_back(
            "timer " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    }
    // Logs only when a timer was running. In the expected lists "timer off" therefore means a
    // count cut short, and its absence at an exit means that the count had run out or never began.
    void stop_timer() override {
        if (timer)
            calls.push_back("timer off");
        timer.reset();
    }
    // Returns at once: the step under way goes on, and the loop leaves before the next one. The
    // first status wins.
    void exit_application(int status) override {
        calls.push_back("exit " + std::to_string(status));
        if (!exit_status)
            exit_status = status;
    }

    // Each task is taken out under the lock and run without it, since a task may post again and
    // the mutex cannot be locked twice by one thread. Tasks posted meanwhile are run in the same
    // call.
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(posted_mutex);
                if (posted.empty())
                    return;
                task = std::move(posted.front());
                posted.pop_front();
            }
            task();
        }
    }

    // Turns a script's word into the event a toolkit would send. A failed ASSERT leaves this
    // function alone, so the rest of the script still plays.
    void act(const std::string& step) {
        if (step == "timer" || step == "timer now") {
            // The page's own work (the first screen's key read) ends long before a real delay
            // does; "timer now" runs out while it may still go on.
            if (step == "timer") {
                ASSERT_TRUE(eventually([this] { return !background->busy(); }));
            }
            // Only a running timer runs out.
            ASSERT_TRUE(timer.has_value()) << "no timer to run out";
            // The clock moves first, so the run sees the full delay as passed. The slot is emptied
            // before the event because the handler may start a new timer, which a later reset
            // would wipe out.
            clock->at += *timer;
            timer.reset();
            events->on_timer();
        } else if (step == "close") {
            // The shell closes the window itself only when told to; hiding or minimizing is done
            // by the run through its own calls before this returns.
            const CloseAction action = events->on_close_requested();
            if (action == CloseAction::Close)
                visible = false;
        } else if (step == "click") {
            events->on_icon_click(TrayClick::LeftRelease);
        } else if (step.rfind("menu ", 0) == 0) {
            // Cuts off "menu ", so "menu quit" picks the item "quit".
            events->on_menu_item(step.substr(5));
        } else if (step == "launch") {
            events->on_later_launch();
        } else if (step == "signal") {
            events->on_quit_asked();
        } else if (step == "session ends") {
            events->on_run_ending();
        } else if (step == "alert") {
            events->on_page_wants_window();
        } else if (step.rfind("listening ", 0) == 0) {
            events->on_page_listening(step.substr(10));
        } else if (step == "page connects") {
            events->on_page_connect_pending(true);
        } else if (step == "page connected") {
            events->on_page_connect_pending(false);
        } else if (step == "keyring answers") {
            keyring_answer();
        } else if (step == "wait 3 min") {
            // Moves the clock without running the timer out, so the timer's next end finds far
            // more than its own delay gone.
            clock->at += std::chrono::minutes(3);
        } else if (step == "connecting") {
            connection->set(ConnectionPhase::Connecting);
        } else if (step == "connected") {
            connection->set(ConnectionPhase::Connected);
        } else if (step == "disconnected") {
            connection->set(ConnectionPhase::Disconnected);
        } else if (step == "figures come") {
            // Told on the meter's thread, shown once the loop runs what it posted.
            ASSERT_TRUE(eventually([this] { return anything_posted(); }));
        } else {
            FAIL() << "unknown step " << step;
        }
    }

    // As a toolkit's loop: acts the script out until the exit, then says the loop ends.
    int run_loop() override {
        // Turns on the recording of tray states, if it was asked for at all.
        in_loop = true;
        // Marks where the loop starts; in_loop() cuts the list here.
        calls.push_back("|");
        // Runs what was posted during the start, before the first step of the script.
        drain();
        for (const std::string& step : script) {
            if (exit_status)
                break;
            act(step);
            drain();
        }
        // Cleared first, so a tray state shown during the ending is not recorded.
        in_loop = false;
        // Comes at the end of each loop, even when the script has already played "session ends";
        // that row therefore checks that a second ending does nothing.
        events->on_run_ending();
        // A script that runs out without an exit counts as status 0.
        return exit_status.value_or(0);
    }
};

struct Case {
    std::string name;
    StartMode mode;
    std::vector<std::string> script;
    // The shell's calls from the loop's start on.
    Calls expected;
    // The exit status and the mode to go on with; nullopt means that the run ended for good.
    RunOutcome outcome;
    // The shell gives the page up and makes it again in this run (Windows).
    bool in_this_run = false;
    bool tray = true;
};

// Everything one run works with, made afresh for each.
struct World {
    // Ties the parts together before any run: the connection logs into the shell's list, and the
    // shell's steps reach the connection, the clock and the queue. The stored key is the one
    // load_page() expects to see.
    World() {
        folders.roaming = temp.path() / "roaming";
        folders.local = temp.path() / "local";
        secrets.stored[kAccountKeySecret] = "stored-key";
        connection.calls = &shell.calls;
        shell.connection = &connection;
        shell.clock = &clock;
        shell.background = &background;
    }

    // Serves one run: the call list, the clock and the exit status are not reset afterwards, so a
    // second run needs a new World.
    RunOutcome run(StartMode mode, std::vector<std::string> script, LaunchOptions launch = {}) {
        shell.script = std::move(script);
        // The asking keyring takes the place of the ready one when a test has made it.
        SecretStore& store = asking ? static_cast<SecretStore&>(*asking) : secrets;
        DesktopParts parts{folders, clipboard, opener, store, login_item, connection, "", kDelay};
        // System changes are not watched, so nothing from the machine running the tests can join
        // the script.
        parts.watch_system_changes = false;
        parts.clock = &clock;
        parts.background = &background;
        parts.loopback_http = http;
        return run_sequence(shell, parts, mode, launch);
    }

    // The calls from the loop's start on.
    Calls in_loop() const {
        // A run that ended before its loop has no mark and gives an empty list. The mark itself is
        // left out.
        const auto start = std::find(shell.calls.begin(), shell.calls.end(), "|");
        return start == shell.calls.end() ? Calls{} : Calls(start + 1, shell.calls.end());
    }

    TempDir temp;
    FixedFolders folders;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    NoLoginItem login_item;
    ScriptedConnection connection;
    TurnedClock clock;
    std::unique_ptr<AskingKeyring> asking;
    // Declared after the keyrings, so it is destroyed before them, while what its tasks read from
    // still exists.
    SerialQueue background;
    // Where the traffic is read; nothing: it is not.
    LoopbackHttp* http = nullptr;
    ScriptedShell shell;
};

std::string joined(const Calls& calls) {
    std::ostringstream out;
    for (const std::string& call : calls) out << "\n  " << call;
    return out.str();
}

// Compares the full list, the start included: the claim comes before anything is made, and
// quitting hides the window before the engine stops and the page goes.
TEST(RunSequence, AStartWithThePageClaimsMakesLoadsAndShowsBeforeTheLoop) {
    World world;
    EXPECT_EQ(world.run(StartMode::Normal, {"menu quit"}), (RunOutcome{0, std::nullopt}));
    const Calls expected = {"claim activate", "make page", "load page",   "show",     "|",
                            "exit 0",         "hide",      "stop engine", "drop page"};
    EXPECT_EQ(world.shell.calls, expected) << joined(world.shell.calls);
}

// "timer 60" stands before the loop's mark: no window was ever shown to be hidden, so the count
// begins with the start. The preferences have to be written before the run, which reads them while
// starting.
TEST(RunSequence, AStartInTheTrayLoadsThePageUnseenAndCountsFromTheStart) {
    World world;
    write_file(world.temp.path() / "roaming" / kAppIdentifier / "config" / kPreferencesFileName,
               R"({"minimizeOnStart":true})");
    world.run(StartMode::Normal, {"timer"});
    const Calls expected = {"claim activate", "make page", "load page", "timer 60", "|",
                            "exit 0",         "hide",      "drop page"};
    EXPECT_EQ(world.shell.calls, expected) << joined(world.shell.calls);
}

// The first "timer 60" comes from the close. "timer now" ends that count while the key is still
// being read, so the page is held and a second count begins; after the answer the plain "timer"
// waits for the read to end, and this time the page is given up.
TEST(RunSequence, AKeyringStillAskingHoldsThePageAndTheFirstScreenGoesWithoutTheKey) {
    World world;
    world.asking = std::make_unique<AskingKeyring>();
    world.shell.keyring_answer = [&world] { world.asking->give_answer(); };
    world.run(StartMode::Normal, {"close", "timer now", "keyring answers", "timer"});
    const Calls expected = {"claim activate", "make page", "load page", "no key yet",
                            "show",           "|",         "hide",      "timer 60",
                            "timer 60",       "exit 0",    "hide",      "drop page"};
    EXPECT_EQ(world.shell.calls, expected) << joined(world.shell.calls);
}

TEST(RunSequence, TrayOnlyClaimsAsAStartAgainAndMakesNoPage) {
    World world;
    EXPECT_EQ(world.run(StartMode::TrayOnly, {"menu quit"}), (RunOutcome{0, std::nullopt}));
    const Calls expected = {"claim activate again", "|", "exit 0", "stop engine"};
    EXPECT_EQ(world.shell.calls, expected) << joined(world.shell.calls);
}

// A login start claims without "activate", so the instance already running is not brought forward;
// the status is still 0.
TEST(RunSequence, ALoginStartWhileAnotherRunsEndsQuietlyWithNothingMade) {
    World world;
    world.shell.claim_answer = false;
    EXPECT_EQ(world.run(StartMode::Normal, {}, LaunchOptions{true}), (RunOutcome{0, std::nullopt}));
    EXPECT_EQ(world.shell.calls, Calls{"claim"});
}

// Unlike an instance that merely runs already, a claim that fails gives status 1.
TEST(RunSequence, AnInstanceThatCannotBeClaimedFailsTheStart) {
    World world;
    world.shell.claim_answer = Error{"another instance holds the lock but does not answer"};
    EXPECT_EQ(world.run(StartMode::Show, {}), (RunOutcome{1, std::nullopt}));
    EXPECT_EQ(world.shell.calls, Calls{"claim activate again"});
}

// Even the claim is missing from the calls: the folder is looked up first, so a run without one
// never takes the instance.
TEST(RunSequence, WithoutADataFolderNothingStarts) {
    World world;
    world.folders.roaming = Error{"no home"};
    EXPECT_EQ(world.run(StartMode::Normal, {}), (RunOutcome{1, std::nullopt}));
    EXPECT_EQ(world.shell.calls, Calls{});
}

TEST(RunSequence, ThePageAndTheTrayHearTheConnectionOnTheUiThread) {
    World world;
    world.shell.record_tray = true;
    world.run(StartMode::Normal, {"connecting", "connected", "menu quit"});
    const Calls expected = {"event connection-state",
                            "tray Corvane — Подключение...",
                            "event connection-state",
                            "tray Corvane — Подключено",
                            "exit 0",
                            "hide",
                            "stop engine",
                            "drop page"};
    EXPECT_EQ(world.in_loop(), expected) << joined(world.shell.calls);
}

// The second "connected" comes while the window is hidden and must open no stream, hence one
// opening in total. None may be open once the run has returned.
TEST(RunSequence, TheTrafficIsReadWhileTheWindowIsShownToThePageAndTheTraysTooltip) {
    World world;
    OneFigureLine line;
    world.http = &line;
    world.shell.record_tray = true;
    world.run(StartMode::Normal, {"connected", "figures come", "close", "connected", "menu quit"});
    const Calls calls = world.in_loop();
    // The first hide is the user's close; it splits the calls into those made while the window was
    // shown and those after.
    const auto hidden = std::find(calls.begin(), calls.end(), "hide");
    ASSERT_NE(hidden, calls.end()) << joined(calls);
    // While shown and connected: the figures to the page and the speed under the tray's state.
    const auto event = std::find(calls.begin(), hidden, "event traffic");
    ASSERT_NE(event, hidden) << joined(calls);
    ASSERT_NE(event + 1, hidden);
    // Looks at the call right after the figures. A result of 0 from this rfind means that the text
    // begins with the state and the upward arrow; the speed itself is left open.
    EXPECT_EQ(event[1].rfind("tray Corvane — Подключено\n↑ ", 0), 0u) << joined(calls);
    // Hidden: the speed leaves the tooltip, nothing more comes, and a change of the connection
    // while hidden reads nothing.
    EXPECT_NE(std::find(hidden, calls.end(), "tray Corvane — Подключено"), calls.end())
        << joined(calls);
    EXPECT_EQ(std::find(hidden, calls.end(), "event traffic"), calls.end()) << joined(calls);
    for (auto it = hidden; it != calls.end(); ++it)
        EXPECT_EQ(it->find("↑"), std::string::npos) << joined(calls);
    EXPECT_EQ(line.opened, 1);
    EXPECT_EQ(line.open_now, 0);
}

// The step "figures come" waits here for the log lines, as it accepts whatever is posted. There
// may be several reads, but the line arrives once because later reads ask for what follows it.
TEST(RunSequence, TheEnginesLinesReachThePageFromReadsOffTheUiThread) {
    World world;
    world.run(StartMode::Normal, {"listening engine-log", "figures come", "menu quit"});
    const Calls calls = world.in_loop();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "event engine-log"), 1) << joined(calls);
    EXPECT_GE(world.connection.log_reads, 1);
    EXPECT_EQ(world.connection.log_reads_on_ui, 0);
}

TEST(RunSequence, TrayOnlyReadsNoTraffic) {
    World world;
    OneFigureLine line;
    world.http = &line;
    world.run(StartMode::TrayOnly, {"connected", "menu quit"});
    EXPECT_EQ(line.opened, 0);
}

TEST(RunSequence, TrayOnlyShowsTheStateInTheTrayAlone) {
    World world;
    world.shell.record_tray = true;
    world.run(StartMode::TrayOnly, {"connecting", "menu quit"});
    const Calls expected = {"tray Corvane — Подключение...", "exit 0", "stop engine"};
    EXPECT_EQ(world.in_loop(), expected) << joined(world.shell.calls);
}

TEST(RunSequence, EventSequencesAndTheShellCallsTheyLeadTo) {
    // For the tray connect that is given up, the clock reads 0 at the connect, 60 s at the first
    // end of the count, where the page is still held, and 60 + 180 + 60 = 300 s at the second,
    // where it is not. In the ConnectHidden row the first count begins before the loop and is not
    // listed; the "timer 60" there is the count begun again because the connect was still pending.
    const std::vector<Case> table = {
        {"the page is given up once the window has been hidden for the delay",
         StartMode::Normal,
         {"close", "timer"},
         {"hide", "timer 60", "exit 0", "hide", "drop page"},
         {0, StartMode::TrayOnly}},
        {"a window shown again before the delay keeps its page",
         StartMode::Normal,
         {"close", "click", "menu quit"},
         {"hide", "timer 60", "show", "timer off", "unminimize", "focus", "exit 0", "hide",
          "stop engine", "drop page"},
         {0, std::nullopt}},
        {"without a tray the window is minimized and never counted as hidden",
         StartMode::Normal,
         {"close", "menu quit"},
         {"minimize", "exit 0", "hide", "stop engine", "drop page"},
         {0, std::nullopt},
         false,
         false},
        {"a start under way holds the page, and quitting then stops the engine",
         StartMode::Normal,
         {"close", "connecting", "timer", "menu quit"},
         {"hide", "timer 60", "timer 60", "exit 0", "timer off", "hide", "stop engine",
          "drop page"},
         {0, std::nullopt}},
        {"once connected, the count that ran out hands over with the engine kept",
         StartMode::Normal,
         {"close", "connecting", "timer", "connected", "timer"},
         {"hide", "timer 60", "timer 60", "exit 0", "hide", "drop page"},
         {0, StartMode::TrayOnly}},
        {"a termination signal ends the run as quit does",
         StartMode::Normal,
         {"close", "signal"},
         {"hide", "timer 60", "exit 0", "timer off", "hide", "stop engine", "drop page"},
         {0, std::nullopt}},
        {"the end of the session stops the engine once, and nothing acts after it",
         StartMode::Normal,
         {"session ends", "menu show", "launch", "session ends"},
         {"hide", "stop engine", "drop page"},
         {0, std::nullopt}},
        {"the tray's connect holds the page until the connection moves",
         StartMode::Normal,
         {"close", "menu connect", "close", "timer", "connecting", "connected", "timer"},
         {"hide", "timer 60", "event tray-connect", "show", "timer off", "unminimize", "focus",
          "hide", "timer 60", "timer 60", "exit 0", "hide", "drop page"},
         {0, StartMode::TrayOnly}},
        {"a tray connect the page never acts on is given up after its limit",
         StartMode::Normal,
         {"close", "menu connect", "close", "timer", "wait 3 min", "timer"},
         {"hide", "timer 60", "event tray-connect", "show", "timer off", "unminimize", "focus",
          "hide", "timer 60", "timer 60", "exit 0", "hide", "drop page"},
         {0, StartMode::TrayOnly}},
        {"the page's own connect holds the page until it says it is over",
         StartMode::Normal,
         {"page connects", "close", "timer", "page connected", "timer"},
         {"hide", "timer 60", "timer 60", "exit 0", "hide", "drop page"},
         {0, StartMode::TrayOnly}},
        {"an alert brings a hidden window back and stops the count",
         StartMode::Normal,
         {"close", "alert", "menu quit"},
         {"hide", "timer 60", "show", "timer off", "unminimize", "focus", "exit 0", "hide",
          "stop engine", "drop page"},
         {0, std::nullopt}},
        {"a later launch brings the window forward",
         StartMode::Normal,
         {"close", "launch", "menu quit"},
         {"hide", "timer 60", "show", "timer off", "unminimize", "focus", "exit 0", "hide",
          "stop engine", "drop page"},
         {0, std::nullopt}},
        {"back for the tray's connect: unseen, counting, the page told once when it listens",
         StartMode::ConnectHidden,
         {"listening engine-log", "listening tray-connect", "listening tray-connect", "timer",
          "connected", "timer"},
         {"event tray-connect", "timer 60", "exit 0", "hide", "drop page"},
         {0, StartMode::TrayOnly}},
        {"tray-only hands a later launch over to the page's program, the engine kept",
         StartMode::TrayOnly,
         {"launch", "menu show"},
         {"exit 0"},
         {0, StartMode::Show}},
        {"tray-only's connect starts the page's program unseen",
         StartMode::TrayOnly,
         {"menu connect"},
         {"exit 0"},
         {0, StartMode::ConnectHidden}},
        {"tray-only's disconnect stops the connection and stays",
         StartMode::TrayOnly,
         {"menu disconnect", "click"},
         {"stop", "exit 0"},
         {0, StartMode::Show}},
        {"in this run: the page is dropped after the delay, made again for the tray's picks",
         StartMode::Normal,
         {"close", "timer", "click", "close", "timer", "menu connect", "listening tray-connect",
          "menu quit"},
         {"hide", "timer 60", "drop page", "make page", "load page", "show", "hide", "timer 60",
          "drop page", "make page", "load page", "timer 60", "event tray-connect", "exit 0",
          "timer off", "hide", "stop engine", "drop page"},
         {0, std::nullopt},
         true},
        {"in this run: quitting without the page stops the engine",
         StartMode::Normal,
         {"close", "timer", "menu quit"},
         {"hide", "timer 60", "drop page", "exit 0", "stop engine"},
         {0, std::nullopt},
         true},
        {"in this run: a later launch makes the page and shows it",
         StartMode::Normal,
         {"close", "timer", "launch", "session ends"},
         {"hide", "timer 60", "drop page", "make page", "load page", "show", "hide", "stop engine",
          "drop page"},
         {0, std::nullopt},
         true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // A new World for each row, so that no folder, clock or connection state passes from one
        // row to the next.
        World world;
        world.shell.in_this_run = c.in_this_run;
        world.shell.has_tray = c.tray;
        EXPECT_EQ(world.run(c.mode, c.script), c.outcome);
        EXPECT_EQ(world.in_loop(), c.expected) << joined(world.shell.calls);
    }
}

}  // namespace
}  // namespace corvane
