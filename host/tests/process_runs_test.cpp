// The runs of one process where tray-only is another program: which run follows which, with
// the starts again that work or fail as each case says.

#include "core/desktop/process_runs.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace corvane {
namespace {

// One process as a script: `ends` and `starts` are used up from the front while run_process works,
// and `expected` is the single ordered log of page runs, tray runs and starts.
struct Case {
    std::string name;
    StartMode first;
    // False leaves `with_page` unset, which is how a row stands for the tray program.
    bool has_page_program;
    // What each run asks for at its end, in order.
    std::vector<std::optional<StartMode>> ends;
    // Whether each start again works.
    std::vector<bool> starts;
    std::vector<std::string> expected;
    // Scripted runs end with 3, so 3 here means the last run's status came through; 0 means
    // another program was started and this process ended without passing the 3 on.
    int status;
};

// Normal is spelled out here and never passed to start_mode_name.
std::string name_of(StartMode mode) {
    return mode == StartMode::Normal ? "normal" : std::string(start_mode_name(mode));
}

TEST(ProcessRuns, RunsFollowOneAnotherAsTheStartsAgainWorkOrFail) {
    // The fourth row in steps: the tray run asks for Show, the start fails, so the page runs here;
    // it asks for TrayOnly, that start fails too, so the tray runs again; the second Show fails as
    // well, and since the page has had its one run, the tray takes over until a run ends for good
    // with 3.
    const std::vector<Case> table = {
        {"a run that ends for good ends the process with its status",
         StartMode::Normal,
         true,
         {std::nullopt},
         {},
         {"page normal autostart"},
         3},
        {"the hand-over to tray-only starts the tray program",
         StartMode::Normal,
         true,
         {StartMode::TrayOnly},
         {true},
         {"page normal autostart", "start tray-only /bin/corvane-tray"},
         0},
        {"without the tray program's start, tray-only goes on here",
         StartMode::Normal,
         true,
         {StartMode::TrayOnly, std::nullopt},
         {false},
         {"page normal autostart", "start tray-only /bin/corvane-tray", "tray"},
         3},
        {"started tray-only, the page may still come once in this process",
         StartMode::TrayOnly,
         true,
         {StartMode::Show, StartMode::TrayOnly, StartMode::Show, std::nullopt},
         {false, false, false},
         {"tray", "start show /bin/corvane", "page show", "start tray-only /bin/corvane-tray",
          "tray", "start show /bin/corvane", "tray"},
         3},
        {"a page run never comes twice: the web engine starts once in a process",
         StartMode::Normal,
         true,
         {StartMode::TrayOnly, StartMode::ConnectHidden, std::nullopt},
         {false, false},
         {"page normal autostart", "start tray-only /bin/corvane-tray", "tray",
          "start connect-hidden /bin/corvane", "tray"},
         3},
        {"the tray program only ever runs tray-only",
         StartMode::TrayOnly,
         false,
         {StartMode::Show, StartMode::ConnectHidden},
         {false, true},
         {"tray", "start show /bin/corvane", "tray", "start connect-hidden /bin/corvane"},
         0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        std::deque<std::optional<StartMode>> ends(c.ends.begin(), c.ends.end());
        std::deque<bool> starts(c.starts.begin(), c.starts.end());
        // Hands out the next scripted end. With none left it fails the test but still answers "for
        // good", so that a run too many cannot keep run_process going.
        const auto finish = [&]() -> FinishedRun {
            EXPECT_FALSE(ends.empty());
            const std::optional<StartMode> next = ends.empty() ? std::nullopt : ends.front();
            if (!ends.empty())
                ends.pop_front();
            // The path follows the mode asked for, so the log shows that run_process passes on the
            // program the finished run named.
            const std::string program =
                next == StartMode::TrayOnly ? "/bin/corvane-tray" : "/bin/corvane";
            return {{3, next}, next ? std::filesystem::path(program) : std::filesystem::path()};
        };
        ProcessRuns runs;
        if (c.has_page_program) {
            runs.with_page = [&](StartMode mode, const LaunchOptions& launch) {
                calls.push_back("page " + name_of(mode) + (launch.autostart ? " autostart" : ""));
                return finish();
            };
        }
        runs.tray_only = [&] {
            calls.push_back("tray");
            return finish();
        };
        // A start the row did not plan for answers false and still leaves its line in `calls`.
        runs.start_again = [&](StartMode mode, const std::filesystem::path& program) {
            calls.push_back("start " + name_of(mode) + " " + program.generic_string());
            const bool works = !starts.empty() && starts.front();
            if (!starts.empty())
                starts.pop_front();
            return works;
        };
        // Autostart is set for all rows, yet "page show" in the fourth is expected without it: the
        // launch options belong to the process's first run, not to a page run that follows later.
        EXPECT_EQ(run_process(c.first, LaunchOptions{true}, runs), c.status);
        EXPECT_EQ(calls, c.expected);
        // Leftover ends would mean that run_process stopped before the script was over.
        EXPECT_TRUE(ends.empty());
    }
}

}  // namespace
}  // namespace corvane
