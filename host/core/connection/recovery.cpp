/*
 * Turns reported changes into a single pending check and runs that check as probe, one restart,
 * probe again. note() and watch() set the due time, take_due() consumes it, and recover() acts
 * only through the steps it is given. The trigger's steady times must share one clock, because
 * they are compared.
 */
#include "core/connection/recovery.h"

#include <algorithm>

namespace corvane {

void RecoveryTrigger::note(SystemChange change, std::int64_t steady_ms) {
    switch (change) {
        case SystemChange::Suspending:
            suspended_ = true;
            return;
        case SystemChange::Resumed:
            suspended_ = false;
            break;
        case SystemChange::NetworkChanged:
            break;
    }
    // Replaces an earlier due time: with `quiet` at 2000, changes at 1000 and 2500 give one check,
    // at 4500.
    due_ms_ = steady_ms + timing_.quiet.count();
}

void RecoveryTrigger::watch(std::int64_t steady_ms, std::int64_t wall_ms) {
    const std::int64_t offset = wall_ms - steady_ms;
    // Compares with the previous look only, so slow drift never adds up; the first look has
    // nothing to compare with.
    const bool jumped = clock_offset_ms_ && offset - *clock_offset_ms_ >= timing_.wall_jump.count();
    clock_offset_ms_ = offset;
    // A resume already noted has cleared `suspended_`, so the jump does not postpone its check.
    if (jumped && suspended_)
        note(SystemChange::Resumed, steady_ms);
}

bool RecoveryTrigger::take_due(std::int64_t steady_ms) {
    if (!due_ms_ || steady_ms < *due_ms_)
        return false;
    due_ms_.reset();
    return true;
}

namespace {

enum class Check { Passed, Failed, GaveWay };

// Checks until the tunnel carries traffic or `settle` is over.
Check check_settled(RecoverySteps& steps, const RecoveryTiming& timing) {
    const std::int64_t deadline = steps.now_ms() + timing.settle.count();
    while (true) {
        if (steps.interrupted())
            return Check::GaveWay;
        if (steps.tunnel_passes())
            return Check::Passed;
        const std::int64_t now = steps.now_ms();
        if (now >= deadline)
            return Check::Failed;
        // Capped at the deadline, so a last probe still runs there before failure is declared.
        if (!steps.wait_until(std::min(now + timing.retry.count(), deadline)))
            return Check::GaveWay;
    }
}

}  // namespace

RecoveryOutcome recover(RecoverySteps& steps, const RecoveryTiming& timing) {
    switch (check_settled(steps, timing)) {
        case Check::Passed:
            return RecoveryOutcome::Passed;
        case Check::GaveWay:
            return RecoveryOutcome::GaveWay;
        case Check::Failed:
            break;
    }
    // A request may have arrived during the last failed probe; it must win before the engine is
    // replaced.
    if (steps.interrupted())
        return RecoveryOutcome::GaveWay;
    if (!steps.restart_engine())
        return RecoveryOutcome::RestartFailed;
    // A new engine's tunnel may need a moment too, so it gets the same time to settle.
    switch (check_settled(steps, timing)) {
        case Check::Passed:
            return RecoveryOutcome::Restored;
        case Check::GaveWay:
            return RecoveryOutcome::GaveWay;
        case Check::Failed:
            break;
    }
    steps.report_unreachable();
    return RecoveryOutcome::Unreachable;
}

}  // namespace corvane
