#pragma once
// Stand-ins for the OS capabilities, for tests of the logic above them.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connection/owning_connection.h"
#include "core/engine/controller.h"
#include "platform/platform.h"
#include "test_support.h"

namespace corvane::testing_support {

// The engines that "run", by id and start time. The connection's worker reads them while a test
// changes them: the lock keeps that orderly.
struct FakeProcessControl : ProcessControl {
    std::recursive_mutex mutex;
    std::map<std::uint32_t, ProcessStartTime> live;
    bool refuse_plain = false;     // the engine runs with rights the host lacks
    bool refuse_elevated = false;  // the user declined the elevation prompt
    int plain_calls = 0;
    int elevated_calls = 0;

    // An engine ending by itself.
    void end_by_itself(std::uint32_t pid) {
        std::lock_guard lock(mutex);
        live.erase(pid);
    }
    void add(std::uint32_t pid, ProcessStartTime started) {
        std::lock_guard lock(mutex);
        live[pid] = started;
    }

    std::optional<ProcessStartTime> start_time(std::uint32_t pid) override {
        std::lock_guard lock(mutex);
        const auto it = live.find(pid);
        if (it == live.end())
            return std::nullopt;
        return it->second;
    }
    bool end(std::uint32_t pid, ProcessStartTime started, bool refuse) {
        std::lock_guard lock(mutex);
        if (start_time(pid) != started)
            return true;
        if (refuse)
            return false;
        live.erase(pid);
        return true;
    }
    bool terminate(std::uint32_t pid, ProcessStartTime started) override {
        ++plain_calls;
        return end(pid, started, refuse_plain);
    }
    bool terminate_elevated(std::uint32_t pid, ProcessStartTime started) override {
        ++elevated_calls;
        return end(pid, started, refuse_elevated);
    }

    // What each engine was started with: its executable and configuration.
    std::map<std::uint32_t, std::pair<fs::path, fs::path>> commands;
    // Another user's processes; the rest are this user's.
    std::map<std::uint32_t, std::string> owners;
    static constexpr const char* kBoot = "fake-boot";
    static constexpr const char* kOwner = "1000";
    // A process without a known command shows no program.
    std::optional<Identity> identify(std::uint32_t pid) override {
        std::lock_guard lock(mutex);
        const std::optional<ProcessStartTime> started = start_time(pid);
        if (!started)
            return std::nullopt;
        Identity identity{*started, kBoot, {}, std::vector<std::string>{}, kOwner};
        if (const auto owner = owners.find(pid); owner != owners.end())
            identity.owner = owner->second;
        if (const auto command = commands.find(pid); command != commands.end()) {
            identity.executable = command->second.first.string();
            identity.arguments = {"run", "-c", command->second.second.string()};
        }
        return identity;
    }
    std::vector<std::string> engine_owners() override { return {kOwner}; }
    std::vector<Found> find_engines(const fs::path& engine, const fs::path& config) override {
        std::vector<Found> found;
        for (const auto& [pid, started] : live) {
            const auto command = commands.find(pid);
            if (command != commands.end() && command->second == std::pair(engine, config))
                found.push_back({pid, started});
        }
        return found;
    }

    // A start time of N stands for N seconds after the epoch.
    std::int64_t epoch_ms(ProcessStartTime started) override {
        return static_cast<std::int64_t>(started) * 1000;
    }
};

// Plays the launch script: "starts" an engine and writes what a test wants into the PID file.
struct FakeLauncher : ElevatedLauncher {
    explicit FakeLauncher(FakeProcessControl& processes) : processes(processes) {}

    FakeProcessControl& processes;
    Result<int> exit_code = 0;
    std::optional<std::string> pid_text;  // nothing: the next engine's id
    bool engine_exits_at_once = false;
    // The script starts the engine and then fails with this code, writing no id.
    std::optional<int> fails_after_start;
    std::uint32_t next_pid = 4000;
    std::vector<std::vector<fs::path>> calls;

    // Runs first, as the user's answer to the elevation prompt would: a test may hold it.
    std::function<void()> prompt;

    Result<int> launch_engine(const EngineLaunch& launch) override {
        if (prompt)
            prompt();
        calls.push_back({launch.engine, launch.config, launch.pid_file});
        const fs::path& pid_file = launch.pid_file;
        if (!exit_code.ok() || exit_code.value() != 0)
            return exit_code;
        const std::uint32_t pid = next_pid++;
        if (!engine_exits_at_once)
            processes.add(pid, 1000 + pid);
        processes.commands[pid] = {launch.engine, launch.config};
        if (fails_after_start)
            return *fails_after_start;
        write_file(pid_file, pid_text.value_or(std::to_string(pid)));
        return 0;
    }
};

// The engine's control line as a stand-in answers it: /version with `version_status` once
// `ready_after` requests have been refused, a delay with `delay` (nothing: the engine's 504).
// Records every request with its headers.
struct FakeControlLine : LoopbackHttp {
    struct Asked {
        std::uint16_t port;
        std::string target;
        HttpHeaders headers;
    };
    std::mutex mutex;
    int ready_after = 0;
    int version_status = 200;
    std::optional<int> delay = 28;
    std::uint16_t next_port = 41000;
    std::vector<Asked> asked;

    Result<std::uint16_t> free_port() override {
        std::lock_guard lock(mutex);
        return next_port++;
    }
    Result<HttpReply> get(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                          std::chrono::milliseconds) override {
        std::lock_guard lock(mutex);
        asked.push_back({port, target, headers});
        if (target == "/version") {
            if (ready_after > 0) {
                --ready_after;
                return fail("Connection refused");
            }
            return HttpReply{version_status, R"({"version":"fake"})"};
        }
        if (!delay)
            return HttpReply{504, R"({"message":"An error occurred in the delay test"})"};
        return HttpReply{200, R"({"delay":)" + std::to_string(*delay) + "}"};
    }
    std::vector<Asked> requests() {
        std::lock_guard lock(mutex);
        return asked;
    }
    int delay_requests() {
        std::lock_guard lock(mutex);
        int count = 0;
        for (const Asked& request : asked)
            count += request.target.rfind("/proxies/", 0) == 0 ? 1 : 0;
        return count;
    }
};

struct FakeClipboard : Clipboard {
    std::vector<std::string> copied;
    std::optional<std::string> failure;
    Result<void> copy_text(std::string_view utf8) override {
        if (failure)
            return fail(*failure);
        copied.emplace_back(utf8);
        return {};
    }
};

struct FakeUrlOpener : UrlOpener {
    std::vector<std::string> opened;
    std::optional<std::string> failure;
    Result<void> open_url(const std::string& url) override {
        if (failure)
            return fail(*failure);
        opened.push_back(url);
        return {};
    }
};

struct FakeSecretStore : SecretStore {
    std::map<std::string, std::string, std::less<>> stored;
    std::optional<std::string> failure;
    std::optional<std::string> store_failure;  // storing is refused; reads and deletes answer
    Result<std::string> read_secret(std::string_view name) override {
        if (failure)
            return fail(*failure);
        const auto it = stored.find(name);
        return it == stored.end() ? std::string() : it->second;
    }
    Result<void> write_secret(std::string_view name, std::string_view value) override {
        if (failure)
            return fail(*failure);
        if (store_failure && !value.empty())
            return fail(*store_failure);
        if (value.empty())
            stored.erase(std::string(name));
        else
            stored[std::string(name)] = std::string(value);
        return {};
    }
};

// An engine controller over the stand-ins, with an engine "installed" in the resource folder.
struct FakeEngineWorld {
    FakeEngineWorld() {
        folders.roaming = temp.path() / "roaming";
        folders.resources = temp.path() / "res";
        folders.executable = temp.path() / "exe";
        write_file(temp.path() / "res/binaries/sing-box-triple", "");
    }

    std::filesystem::path config_dir() const {
        return temp.path() / "roaming/com.halvorn.corvane/config";
    }

    TempDir temp;
    FixedFolders folders;
    FakeProcessControl processes;
    FakeLauncher launcher{processes};
    EngineController engine{{folders, launcher, processes, {"sing-box-triple", "sing-box"}}};
    // A fixed clock: "now" is 7,000,000 ms after the epoch.
    OwningConnection connection{engine, nullptr, [] { return std::int64_t{7000000}; }};
};

}  // namespace corvane::testing_support
