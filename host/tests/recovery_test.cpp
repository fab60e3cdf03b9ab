// The tunnel's check after sleep or a change of network, on a fake clock: when a check is due,
// and what one check does for each run of probe answers.

#include "core/connection/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Actions = std::vector<std::string>;

// The expected times below are worked out from these: 2000 is the quiet after the last change,
// 5000 the settling time, and 1000 the pause from one probe's end to the next probe. Changing one
// of them means working the tables out again.
constexpr RecoveryTiming kTiming{2000ms, 5000ms, 1000ms, 3000ms};

// Steps on a fake clock. Each probe answers the next of `answers` (the last one repeats) and
// takes `probe_ms`; the user asks for something at `user_asks_at`, if ever.
struct FakeSteps : RecoverySteps {
    // Needs at least one entry, since tunnel_passes() picks the last one through size() - 1.
    std::vector<bool> answers;
    std::int64_t probe_ms = 0;
    bool restart_succeeds = true;
    // Nothing means the user never asks.
    std::optional<std::int64_t> user_asks_at;
    // The user's disconnect comes while the engine is being restarted.
    bool user_asks_during_restart = false;

    std::int64_t now = 0;
    std::size_t probes = 0;
    Actions actions;

    std::int64_t now_ms() override { return now; }
    // Jumps instead of sleeping. An ask at or before the deadline ends the wait early with false:
    // asked at 1500 with a deadline of 2000, the clock stops at 1500. The max keeps the clock from
    // going back when the ask already lies in the past.
    bool wait_until(std::int64_t deadline) override {
        if (user_asks_at && *user_asks_at <= deadline) {
            now = std::max(now, *user_asks_at);
            return false;
        }
        now = deadline;
        return true;
    }
    // Stays true from the ask onwards, because the fake clock has then reached that time.
    bool interrupted() override { return user_asks_at && now >= *user_asks_at; }
    // Logs the time at which the probe begins and adds its length afterwards, so a 2000 ms probe
    // begun at 0 reads "probe@0" and leaves the clock at 2000.
    bool tunnel_passes() override {
        const bool passes = answers[std::min(probes, answers.size() - 1)];
        ++probes;
        actions.push_back("probe@" + std::to_string(now) + (passes ? ":pass" : ":fail"));
        now += probe_ms;
        return passes;
    }
    // Takes no time on the fake clock, so the next probe carries the same time as the restart. An
    // ask during the restart is set to this very moment while success is still returned, so
    // recover() has to look at interrupted() again before its second check.
    bool restart_engine() override {
        actions.push_back("restart@" + std::to_string(now));
        if (user_asks_during_restart)
            user_asks_at = now;
        return restart_succeeds;
    }
    void report_unreachable() override { actions.push_back("unreachable@" + std::to_string(now)); }
};

// The rows are filled by position, so a new or moved field shifts the values in each of them.
struct Case {
    const char* name;
    std::vector<bool> answers;
    std::int64_t probe_ms = 0;
    bool restart_succeeds = true;
    std::optional<std::int64_t> user_asks_at;
    bool user_asks_during_restart = false;
    RecoveryOutcome outcome;
    Actions actions;
};

TEST(Recovery, EachRunOfProbeAnswersGivesItsActions) {
    // The slow row shows how the times add up: a probe from 0 to 2000, a pause of 1000, a probe
    // from 3000 to 5000, and then the settling time is over and the restart comes at 5000. After a
    // restart the second check has a full settling time of its own, hence 5000 to 10000 in the row
    // that ends unreachable.
    const Case table[] = {
        {"a healthy tunnel is left alone",
         {true},
         0,
         true,
         {},
         false,
         RecoveryOutcome::Passed,
         {"probe@0:pass"}},
        {"a network that takes a moment to come back is waited for",
         {false, false, true},
         0,
         true,
         {},
         false,
         RecoveryOutcome::Passed,
         {"probe@0:fail", "probe@1000:fail", "probe@2000:pass"}},
        {"a tunnel dead for the whole settling time gets a new engine, which passes",
         {false, false, false, false, false, false, true},
         0,
         true,
         {},
         false,
         RecoveryOutcome::Restored,
         {"probe@0:fail", "probe@1000:fail", "probe@2000:fail", "probe@3000:fail",
          "probe@4000:fail", "probe@5000:fail", "restart@5000", "probe@5000:pass"}},
        {"slow failing probes: the settling time still ends the wait",
         {false, false, true},
         2000,
         true,
         {},
         false,
         RecoveryOutcome::Restored,
         {"probe@0:fail", "probe@3000:fail", "restart@5000", "probe@5000:pass"}},
        {"a new engine that does not help either: the user is told once",
         {false},
         0,
         true,
         {},
         false,
         RecoveryOutcome::Unreachable,
         {"probe@0:fail", "probe@1000:fail", "probe@2000:fail", "probe@3000:fail",
          "probe@4000:fail", "probe@5000:fail", "restart@5000", "probe@5000:fail",
          "probe@6000:fail", "probe@7000:fail", "probe@8000:fail", "probe@9000:fail",
          "probe@10000:fail", "unreachable@10000"}},
        {"a new engine that does not start: no second check, no alert",
         {false},
         2500,
         false,
         {},
         false,
         RecoveryOutcome::RestartFailed,
         {"probe@0:fail", "probe@3500:fail", "restart@6000"}},
        {"the user's disconnect while the network settles wins",
         {false},
         0,
         true,
         1500,
         false,
         RecoveryOutcome::GaveWay,
         {"probe@0:fail", "probe@1000:fail"}},
        {"the user's disconnect during the restart wins over the second check",
         {false},
         0,
         true,
         {},
         true,
         RecoveryOutcome::GaveWay,
         {"probe@0:fail", "probe@1000:fail", "probe@2000:fail", "probe@3000:fail",
          "probe@4000:fail", "probe@5000:fail", "restart@5000"}},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, as the clock, the probe count and the log all carry state.
        FakeSteps steps;
        steps.answers = row.answers;
        steps.probe_ms = row.probe_ms;
        steps.restart_succeeds = row.restart_succeeds;
        steps.user_asks_at = row.user_asks_at;
        steps.user_asks_during_restart = row.user_asks_during_restart;
        EXPECT_EQ(recover(steps, kTiming), row.outcome);
        // The whole log is compared, so a probe, restart or alert too many fails the row just as a
        // missing one does.
        EXPECT_EQ(steps.actions, row.actions);
    }
}

// What is noted when, and the times at which take_due() is asked.
struct Noted {
    std::int64_t at;
    // Nothing when the row is a look at the wall clock alone; with both set, the look is played
    // first.
    std::optional<SystemChange> change;
    // The wall clock's reading at `at`, for the watcher's look; nothing: no look.
    std::optional<std::int64_t> wall;
};

// `noted` and `asked` have to be in rising order of time, because the test walks through both
// once.
struct TriggerCase {
    const char* name;
    std::vector<Noted> noted;
    std::vector<std::int64_t> asked;
    // The asked times at which a check was due.
    std::vector<std::int64_t> due;
};

// Wall readings are this plus the monotonic time, so the two clocks advance together except where
// a row writes a jump.
constexpr std::int64_t kEpoch = 1'700'000'000'000;

TEST(RecoveryTrigger, ChecksComeAfterQuietAndAfterResume) {
    using C = SystemChange;
    // In the burst row the last change is at 1500, so the check is due at 1500 + 2000 = 3500: 3499
    // is too early, and 3600 and 9000 find it already taken. In the row with the missing resume,
    // 250 ms pass on the monotonic clock between the last two looks while the wall clock gains an
    // hour more; the jump counts as a resume at 500, due at 2500.
    const TriggerCase table[] = {
        {"a burst of network changes gives one check, 2 s after its last",
         {{0, C::NetworkChanged, {}}, {500, C::NetworkChanged, {}}, {1500, C::NetworkChanged, {}}},
         {2000, 3499, 3500, 3600, 9000},
         {3500}},
        {"changes further apart than that are two checks",
         {{0, C::NetworkChanged, {}}, {2500, C::NetworkChanged, {}}},
         {2000, 4500},
         {2000, 4500}},
        {"going to sleep alone stops nothing and checks nothing",
         {{0, C::Suspending, {}}},
         {2000, 10000},
         {}},
        {"a resume is checked", {{0, C::Suspending, {}}, {100, C::Resumed, {}}}, {2100}, {2100}},
        {"a resume that never came: the wall clock's jump after a suspend stands for it",
         {{0, {}, kEpoch},
          {250, C::Suspending, kEpoch + 250},
          // The monotonic clock stood still for an hour of sleep.
          {500, {}, kEpoch + 500 + 3'600'000}},
         {2499, 2500},
         {2500}},
        {"the same jump without a recorded suspend is a clock being set, not a resume",
         {{0, {}, kEpoch}, {500, {}, kEpoch + 500 + 3'600'000}},
         {2500, 9000},
         {}},
        {"a jump after the resume signal already came adds no second check",
         {{0, {}, kEpoch},
          {250, C::Suspending, kEpoch + 250},
          {300, C::Resumed, {}},
          {500, {}, kEpoch + 500 + 3'600'000}},
         {2300, 2500},
         {2300}},
    };
    for (const TriggerCase& row : table) {
        SCOPED_TRACE(row.name);
        RecoveryTrigger trigger(kTiming);
        std::vector<std::int64_t> due;
        std::size_t next = 0;
        for (const std::int64_t asked : row.asked) {
            // Plays what happened up to and including the asked time before asking. `next` lives
            // outside the loop over the asked times, so nothing is noted twice.
            for (; next < row.noted.size() && row.noted[next].at <= asked; ++next) {
                const Noted& noted = row.noted[next];
                if (noted.wall)
                    trigger.watch(noted.at, *noted.wall);
                if (noted.change)
                    trigger.note(*noted.change, noted.at);
            }
            // A true answer uses the check up; that is why later asked times are missing from
            // `due`.
            if (trigger.take_due(asked))
                due.push_back(asked);
        }
        EXPECT_EQ(due, row.due);
    }
}

}  // namespace
}  // namespace corvane
