#include "core/desktop/instance_claim.h"

#include <chrono>
#include <thread>

#include "platform/instance_lock/instance_lock.h"

namespace corvane {
namespace {

// The holder may still be starting (its window, its web engine) when a second launch comes: it
// publishes its channel only then.
constexpr auto kHandOverWait = std::chrono::seconds(20);
// A start again may find the run before it not quite gone (Windows, where it is another process).
constexpr auto kStartAgainWait = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

}  // namespace

Result<bool> claim_instance_lock(const std::filesystem::path& folder, const std::string& name,
                                 bool activate, bool starting_again,
                                 const std::function<bool()>& ask_holder) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const Result<InstanceLock> lock = take_instance_lock(folder, name);
        if (!lock.ok())
            return fail("cannot take the instance lock: " + lock.error());
        if (lock.value() == InstanceLock::Taken)
            return true;
        const auto waited = std::chrono::steady_clock::now() - started;
        if (!(starting_again && waited < kStartAgainWait)) {
            // A start at login while the program runs ends quietly: the user asked for no window.
            if (!activate)
                return false;
            if (ask_holder())
                return false;
            if (waited >= kHandOverWait) {
                return fail("another instance holds " + (folder / name).string() +
                            ".lock but does not answer");
            }
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace corvane
