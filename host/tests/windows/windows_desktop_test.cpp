// corvane.exe itself under Wine, with our stand-in WebView2Loader.dll beside it: the page served
// under http://corvane.localhost, the bridge's messages, the first screen, the page kept at home,
// the window's close and the tray, tray-only and back, one instance, quit and the session's end
// stopping the engine, and the window for a missing runtime. The stand-in reports what the
// program did to the web engine and plays the page's side on the test's word.

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "core/desktop/packed_assets.h"
#include "core/engine/log.h"
#include "platform/win32/text.h"
#include "windows/windows_test_support.h"

namespace corvane {

// Declared by hand in namespace corvane, ahead of the unnamed namespace: inside that one it would
// name a different function, local to this file, and the link would fail. The serving test takes
// its expected bytes from this table and walks it for the /assets/ entries.
PackedTable packed_front_end();

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Wine's ntdll exports wine_get_version and Windows' own does not, so outside Wine this is true
// whatever the environment holds. Under Wine it depends on DISPLAY alone.
bool windows_can_be_made() {
    const bool under_wine = GetModuleHandleW(L"ntdll.dll") &&
                            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    // With a null buffer of size 0 the call returns the size it would need, so any non-zero result
    // means that the variable exists. Its value is not looked at.
    return !under_wine || GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) != 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. In a
// helper it would leave only the helper, and the test body would go on to wait for windows that
// cannot appear.
#define SKIP_WITHOUT_WINDOWS()  \
    if (!windows_can_be_made()) \
    GTEST_SKIP() << "Wine without a display creates no windows: run this suite under xvfb-run"

std::string from_hex(std::string_view hex) {
    std::string bytes;
    // The bound i + 1 keeps each pair whole, so an odd last digit is dropped. std::stoi throws
    // when a pair does not start with a hex digit, which fails the test.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The stand-in's two pipes: commands go out, events come in and are kept in order.
class StandInLine final {
  public:
    // Both pipes are created here, before any program is launched, so that their names exist when
    // the program's side looks for them. Each allows one instance, hence one client. The
    // directions are the test's own: it reads events and writes commands.
    explicit StandInLine(const std::string& name) : name_(name) {
        events_ = CreateNamedPipeW(to_wide("\\\\.\\pipe\\" + name + ".events").c_str(),
                                   PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 1 << 20,
                                   0, nullptr);
        commands_ = CreateNamedPipeW(to_wide("\\\\.\\pipe\\" + name + ".commands").c_str(),
                                     PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16,
                                     0, 0, nullptr);
        // Started in the body, as the last step: by then both handles are set, and the mutex,
        // condition and line list, which are declared after reader_, have been constructed.
        // Starting it in the initializer list would let it touch them too early.
        reader_ = std::thread([this] { read(); });
    }
    // The program is gone by now, and its ends of the pipes with it; ends that never came are
    // played here, so that the reader's waits return.
    ~StandInLine() {
        // The order follows read(), which waits for a client on the events pipe first and on the
        // commands pipe second. Opening an end that nobody took counts as a client and releases
        // that wait, and closing it at once ends the read loop.
        for (const auto& [suffix, access] :
             {std::pair<const char*, DWORD>{".events", GENERIC_WRITE},
              std::pair<const char*, DWORD>{".commands", GENERIC_READ}}) {
            HANDLE end = CreateFileW(to_wide("\\\\.\\pipe\\" + name_ + suffix).c_str(), access, 0,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
            // The open fails when the single instance already had its client. The reader is then
            // past that wait, and there is no handle to close.
            if (end != INVALID_HANDLE_VALUE)
                CloseHandle(end);
        }
        // The join comes before the handles are closed because the reader still uses them, and
        // before the members go away because it locks mutex_. Destroying a std::thread that was
        // never joined would end the whole test program.
        reader_.join();
        CloseHandle(events_);
        CloseHandle(commands_);
    }

    // Sends one command as one line, so the command itself must not contain a line break. The
    // write's result is not checked: a command that did not get through shows up as a missing
    // event in the test that waits for its effect.
    void send(const std::string& command) {
        // A pipe without a client takes no bytes, so a command sent right after launch has to wait
        // until the reader has seen the other end connect.
        wait_connected();
        const std::string line = command + "\n";
        DWORD written = 0;
        WriteFile(commands_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

    // The next event line at or after `from` that begins with `prefix` (its index in `at`).
    std::optional<std::string> wait_for(const std::string& prefix, std::size_t from = 0,
                                        std::size_t* at = nullptr,
                                        std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        // The predicate runs before the first wait, so a line that arrived earlier is found at
        // once. Each wake scans again from `from`, and the earliest match wins.
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    // Cuts off the prefix and the one separator after it. The min covers a line
                    // that is nothing but the prefix: for "ready", 6 is clamped to 5 and the
                    // result is an empty text, where substr(6) would throw. Callers can therefore
                    // tell an empty remainder from nullopt, which means that the time ran out.
                    found = lines_[i].substr(std::min(prefix.size() + 1, lines_[i].size()));
                    // Written only on a match, so after a timeout the caller's index is unchanged.
                    // `from` is a copy, which lets callers pass the same variable for both.
                    if (at)
                        *at = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Taken just before a command is sent, this is the index that the next event will get. Passing
    // it as `from` keeps an answer to an earlier command from being mistaken for the new one.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return {lines_.begin(), lines_.end()};
    }

  private:
    // Gives up after 20 seconds without saying so; the caller goes on either way.
    void wait_connected() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return commands_connected_; });
    }
    // The body of reader_. It returns when the program's end of the events pipe closes, since
    // ReadFile then fails, and that is what lets the destructor's join finish.
    void read() {
        // A client may connect between CreateNamedPipeW and this call. ConnectNamedPipe then
        // returns false with ERROR_PIPE_CONNECTED, which counts as success here and for the second
        // pipe.
        if (!ConnectNamedPipe(events_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            return;
        // Events are not read until the commands pipe has its client too. What the program writes
        // in the meantime waits in the events pipe's buffer, asked for as 1 << 20 bytes.
        if (ConnectNamedPipe(commands_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            std::lock_guard lock(mutex_);
            commands_connected_ = true;
            changed_.notify_all();
        }
        // A read can end in the middle of a line. After "ready\nnavi" the line "ready" is stored,
        // and "navi" stays here until the rest of it arrives.
        std::string pending;
        char buffer[1 << 16];
        DWORD got = 0;
        while (ReadFile(events_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            pending.append(buffer, got);
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                // Locked for each line and not around ReadFile, which can block for as long as the
                // program is silent; holding the mutex there would stall the waiting tests.
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
    }

    std::string name_;
    HANDLE events_;
    HANDLE commands_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Lines are only ever appended, so an index returned by wait_for or count() stays valid for
    // the rest of the test. Guarded by mutex_, as commands_connected_ is.
    std::deque<std::string> lines_;
    bool commands_connected_ = false;
};

// A plain pair that is copied freely and does not close its handle. The copies in runs_ are the
// ones the fixture's destructor closes, so a test must not close the handle of a Launched it was
// given.
struct Launched {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

class WindowsDesktop : public testing::Test {
  protected:
    WindowsDesktop() {
        use_stand_ins();
        fs::create_directories(app_ / "binaries");
        fs::copy_file(CORVANE_PROGRAM, app_ / "corvane.exe");
        fs::copy_file(CORVANE_WEBVIEW2_STAND_IN, app_ / "WebView2Loader.dll");
        fs::copy_file(fs::absolute(CORVANE_STAND_IN_ENGINE),
                      app_ / "binaries" / "sing-box-x86_64-pc-windows-msvc.exe");
        // The program inherits this process's environment when it is created, so these variables
        // work only if set before launch(). Tests that need other values change them before they
        // call start().
        set_environment("CORVANE_WV2_CONTROL", control_);
        set_environment("CORVANE_STAND_IN_LOG", path_to_utf8(temp_.path() / "engine.log"));
        set_environment("CORVANE_POWERSHELL_LOG", path_to_utf8(temp_.path() / "powershell.log"));
        set_environment("CORVANE_TRAY_ONLY_AFTER_SECONDS", "0");
    }
    // Runs before the members are destroyed, which the order needs: line_'s reader returns once
    // the program's pipe ends are closed, and temp_ holds the files that a running program would
    // keep in use.
    ~WindowsDesktop() override {
        for (Launched& run : runs_) {
            // A wait of 0 only asks whether the process still runs. TerminateProcess returns
            // before the process is really gone, so the second wait, of up to 5 seconds, follows
            // it.
            if (WaitForSingleObject(run.process, 0) == WAIT_TIMEOUT) {
                TerminateProcess(run.process, 9);
                WaitForSingleObject(run.process, 5000);
            }
            CloseHandle(run.process);
        }
        // The environment belongs to the whole test process, so a value left behind would reach
        // the programs of later tests. The list includes the two variables that MissingRuntime
        // sets.
        for (const char* name : {"CORVANE_WV2_CONTROL", "CORVANE_WV2_NO_RUNTIME",
                                 "CORVANE_WV2_ENVIRONMENT_FAILS", "CORVANE_STAND_IN_LOG",
                                 "CORVANE_POWERSHELL_LOG", "CORVANE_TRAY_ONLY_AFTER_SECONDS"}) {
            set_environment(name, "");
        }
    }

    // Starts the program and does not wait for it. MissingRuntime and the second-launch test need
    // this form, as their programs do not get as far as a page; most other tests go through
    // start().
    Launched launch(const std::wstring& arguments = L"") {
        // The path is quoted because the temporary folder may contain spaces. The text is kept in
        // a variable because CreateProcessW needs a command line buffer that it may write to.
        std::wstring command_line = L"\"" + (app_ / "corvane.exe").wstring() + L"\"" +
                                    (arguments.empty() ? L"" : L" " + arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, app_.c_str(), &startup, &info));
        CloseHandle(info.hThread);
        runs_.push_back({info.hProcess, info.dwProcessId});
        return runs_.back();
    }

    // The program up with its page: the stand-in has a controller and the page was navigated.
    Launched start() {
        const Launched run = launch();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // one. The collected events are added to the failure message.
        EXPECT_TRUE(line_.wait_for("ready").has_value()) << dump();
        return run;
    }

    // Goes by both process id and class name, so another instance on the same desktop is not taken
    // for this one. EnumWindows lists hidden windows as well, so the window is found even while it
    // is in the tray.
    static HWND main_window(DWORD pid) {
        struct Search {
            DWORD pid;
            HWND found;
        } search{pid, nullptr};
        // The callback is a plain function pointer and cannot capture anything, so the search
        // travels through the LPARAM. Returning FALSE stops the enumeration at the first match.
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t name[64] = {};
                GetClassNameW(window, name, 64);
                if (owner == s->pid && std::wstring(name) == L"CorvaneMainWindow") {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    // The assignment inside the condition is intended: it keeps the handle that the last poll
    // found. After 20 seconds without a window the test is marked as failed and null is returned.
    HWND wait_window(DWORD pid) {
        HWND window = nullptr;
        EXPECT_TRUE(wait_until([&] { return (window = main_window(pid)) != nullptr; }, 20s));
        return window;
    }

    // Used in both directions: with a long limit to wait for the end, and with a short one to show
    // that the program is still running, which then costs the full limit. `status` is written only
    // when the process has ended.
    static bool exited(const Launched& run, DWORD* status = nullptr,
                       std::chrono::milliseconds limit = 20s) {
        if (WaitForSingleObject(run.process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return false;
        if (status)
            GetExitCodeProcess(run.process, status);
        return true;
    }

    // For states that send no event, such as a window's visibility. The condition is tested before
    // the deadline, so it runs at least once and once more after the last sleep.
    template <class Condition>
    static bool wait_until(Condition condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The page's message as the stand-in would deliver it, from `source`.
    void page_says(const std::string& json,
                   const std::string& source = "http://corvane.localhost/index.html") {
        // The JSON must stay on one line, since send() marks the end of a command with a line
        // break.
        line_.send("message " + source + " " + json);
    }

    // The host's next message of `type` with this `id` (or any event when id is null).
    std::optional<nlohmann::json> host_posted(const std::string& type, const nlohmann::json& id,
                                              std::size_t from = 0,
                                              std::chrono::milliseconds limit = 20s) {
        // `at` is both the start of each search and the place of its hit, and the ++at below steps
        // over a message that does not match. The limit applies to each wait, so a run of other
        // messages can stretch the total beyond it.
        std::size_t at = from;
        while (std::optional<std::string> line = line_.wait_for("posted", at, &at, limit)) {
            const nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
            if (message.value("type", "") == type &&
                (id.is_null() || message.value("id", nlohmann::json()) == id))
                return message;
            ++at;
        }
        return std::nullopt;
    }

    // The host's next event named `name`.
    std::optional<nlohmann::json> host_event(const std::string& name, std::size_t from = 0) {
        // The same walk as in host_posted, but by the event's name. Asking host_posted for "event"
        // with a null id takes whichever event comes first, which is not enough once the host
        // posts several kinds.
        std::size_t at = from;
        while (std::optional<std::string> line = line_.wait_for("posted", at, &at)) {
            const nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
            if (message.value("type", "") == "event" && message.value("event", "") == name)
                return message;
            ++at;
        }
        return std::nullopt;
    }

    std::string dump() {
        std::string text;
        // Each line is cut to 160 characters, because response and script lines carry whole
        // documents in hex.
        for (const std::string& line : line_.lines()) text += line.substr(0, 160) + "\n";
        return text;
    }

    // The order of these members matters: app_ is built from temp_ and line_ from control_, and
    // destruction runs in reverse, so the reader has ended before the temporary folder goes.
    TempDir temp_;
    fs::path app_ = temp_.path() / "Corvane";
    // Pipe names are shared by the whole system. The process id separates test programs that run
    // at the same time, and the tick count separates the tests of one program.
    std::string control_ = "corvane-wv2-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64());
    StandInLine line_{control_};
    std::vector<Launched> runs_;
};

// --- Serving ----------------------------------------------------------------------------------

struct ServedCase {
    const char* uri;
    const char* key;  // the packed entry that answers
    const char* content_type;
};

TEST_F(WindowsDesktop, ServesThePackedFrontEndUnderItsOriginWithTheQtShellsRules) {
    SKIP_WITHOUT_WINDOWS();
    start();
    ASSERT_EQ(line_.wait_for("navigate"), "http://corvane.localhost/index.html");
    EXPECT_EQ(line_.wait_for("filter"), "http://corvane.localhost/*");
    // Besides the plain names the table covers an empty path, a name without its extension, an
    // unknown page with a query and a fragment, and an escaped dot: %2E must be decoded before the
    // lookup, or logo.png would not be found.
    const ServedCase cases[] = {
        {"http://corvane.localhost/", "/index.html", "text/html"},
        {"http://corvane.localhost", "/index.html", "text/html"},
        {"http://corvane.localhost/index.html", "/index.html", "text/html"},
        {"http://corvane.localhost/index", "/index.html", "text/html"},
        {"http://corvane.localhost/no-such-page?x=1#top", "/index.html", "text/html"},
        {"http://corvane.localhost/assets/", "/index.html", "text/html"},
        {"http://corvane.localhost/logo.png", "/logo.png", "image/png"},
        {"http://corvane.localhost/logo%2Epng", "/logo.png", "image/png"},
    };
    for (const ServedCase& c : cases) {
        const std::size_t from = line_.count();
        line_.send(std::string("request ") + c.uri);
        std::size_t at = 0;
        const std::optional<std::string> response = line_.wait_for("response", from, &at);
        ASSERT_TRUE(response) << c.uri;
        // The answer has three parts divided by single spaces: the status, the headers in hex and
        // the body in hex. Hex contains no spaces, so the first two found are the dividers.
        const std::size_t space = response->find(' ');
        const std::size_t second = response->find(' ', space + 1);
        EXPECT_EQ(response->substr(0, space), "200") << c.uri;
        EXPECT_EQ(from_hex(response->substr(space + 1, second - space - 1)),
                  std::string("Content-Type: ") + c.content_type)
            << c.uri;
        // The expected body comes from the packed table by its exact key, so the test compares
        // bytes without a copy of the pages that would need updating with each front-end change.
        const Result<ServedAsset> expected = serve_asset(packed_front_end(), c.key);
        ASSERT_TRUE(expected.ok());
        EXPECT_EQ(from_hex(response->substr(second + 1)), expected.value().body) << c.uri;
    }
    // The stylesheet and the script bundle, by the names the entry document gives them.
    for (const PackedAsset& asset : packed_front_end()) {
        if (!asset.key.starts_with("/assets/"))
            continue;
        const std::size_t from = line_.count();
        line_.send("request http://corvane.localhost" + std::string(asset.key));
        const std::optional<std::string> response = line_.wait_for("response", from);
        ASSERT_TRUE(response);
        const std::size_t space = response->find(' ');
        const std::size_t second = response->find(' ', space + 1);
        EXPECT_EQ(from_hex(response->substr(space + 1, second - space - 1)),
                  "Content-Type: " + content_type_for(asset.key));
    }
    // Another origin is not the program's to answer: the engine goes on as it would.
    const std::size_t from = line_.count();
    // This host begins with the program's whole origin, so a check by prefix without the slash
    // after the host would answer it wrongly.
    line_.send("request http://corvane.localhost.example/index.html");
    EXPECT_EQ(line_.wait_for("response", from), "none");
}

TEST_F(WindowsDesktop, ReleaseBuildsHaveNoDeveloperToolsMenusStatusBarOrEngineZoom) {
    SKIP_WITHOUT_WINDOWS();
    start();
    EXPECT_EQ(line_.wait_for("settings"), "devtools=0 menus=0 status=0 zoom=0");
}

TEST_F(WindowsDesktop, CtrlPlusMinusAndZeroZoomInTheLinuxProgramsSteps) {
    SKIP_WITHOUT_WINDOWS();
    start();
    // The rows are one sequence and not separate cases, as each starts from the zoom the last one
    // left: 1.00, 1.10, 1.25, 1.10, 1.00, 0.90, 1.00. Moving or removing a row changes the
    // outcomes after it. The last one shows that an unhandled key leaves the zoom alone.
    const std::pair<const char*, const char*> presses[] = {
        {"0xBB", "handled=1 zoom=1.10"},                                   // Ctrl + (the "=+" key)
        {"0x6B", "handled=1 zoom=1.25"},                                   // Ctrl + on the keypad
        {"0xBD", "handled=1 zoom=1.10"},                                   // Ctrl −
        {"0x6D", "handled=1 zoom=1.00"},                                   // Ctrl − on the keypad
        {"0xBD", "handled=1 zoom=0.90"}, {"0x30", "handled=1 zoom=1.00"},  // Ctrl 0
        {"0x41", "handled=0 zoom=1.00"},                                   // Ctrl A is the page's
    };
    for (const auto& [key, outcome] : presses) {
        const std::size_t from = line_.count();
        line_.send(std::string("ctrl-key ") + key);
        EXPECT_EQ(line_.wait_for("key", from), outcome) << key;
    }
}

// --- The bridge -------------------------------------------------------------------------------

TEST_F(WindowsDesktop, AnswersCallsByIdWithValuesAndErrors) {
    SKIP_WITHOUT_WINDOWS();
    start();
    // All four calls are sent before any reply is read. host_posted looks for each id from the
    // first event on, so the test does not depend on the order of the replies.
    page_says(R"({"type":"invoke","id":7,"command":"get_connection_status","args":{}})");
    page_says(R"({"type":"invoke","id":8,"command":"no_such_command","args":{}})");
    page_says(
        R"({"type":"invoke","id":9,"command":"set_minimize_on_close","args":{"enabled":"yes"}})");
    page_says(
        R"({"type":"invoke","id":10,"command":"set_minimize_on_close","args":{"enabled":true}})");
    const auto status = host_posted("reply", 7);
    ASSERT_TRUE(status) << dump();
    EXPECT_EQ(*status, nlohmann::json::parse(R"({"type":"reply","id":7,"ok":true,"value":false})"));
    const auto unknown = host_posted("reply", 8);
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["ok"], false);
    EXPECT_TRUE((*unknown)["error"].is_string());
    const auto mistyped = host_posted("reply", 9);
    ASSERT_TRUE(mistyped);
    EXPECT_EQ((*mistyped)["ok"], false);
    // The error must name the argument at fault, not merely say that the call failed.
    EXPECT_NE((*mistyped)["error"].get<std::string>().find("enabled"), std::string::npos);
    const auto set = host_posted("reply", 10);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, nlohmann::json::parse(R"({"type":"reply","id":10,"ok":true,"value":null})"));
}

TEST_F(WindowsDesktop, IgnoresMessagesFromAnyOtherOriginAndMalformedOnes) {
    SKIP_WITHOUT_WINDOWS();
    start();
    // Taken before the first foreign message, so both searches below cover every reply that these
    // messages could cause.
    const std::size_t from = line_.count();
    for (const char* source :
         {"https://corvane.localhost/", "http://corvane.localhost.evil.example/",
          "http://corvane.localhost:8080/", "http://evil.example/?http://corvane.localhost/",
          "corvane://app/index.html", "about:blank"}) {
        page_says(R"({"type":"invoke","id":1,"command":"get_connection_status","args":{}})",
                  source);
    }
    page_says("not json");
    page_says(R"({"type":"invoke","command":"get_connection_status"})");
    // The app's own page, last: its answer is the only one.
    page_says(R"({"type":"invoke","id":2,"command":"get_connection_status","args":{}})");
    // The reply to the last message is awaited first. By then the earlier ones have had their
    // turn, so 200 ms is enough to show that id 1 got no answer.
    ASSERT_TRUE(host_posted("reply", 2, from)) << dump();
    EXPECT_FALSE(host_posted("reply", 1, from, 200ms));
}

TEST_F(WindowsDesktop, TrayConnectReachesAListeningPageAsAnEventAndShowsTheWindow) {
    SKIP_WITHOUT_WINDOWS();
    const Launched run = start();
    const HWND window = wait_window(run.pid);
    page_says(R"({"type":"listening","event":"tray-connect"})");
    // The call serves as a marker: its reply shows that the host has worked through the page's
    // messages up to here, so the page already counts as listening when the tray command is
    // posted.
    page_says(R"({"type":"invoke","id":3,"command":"get_connection_status","args":{}})");
    ASSERT_TRUE(host_posted("reply", 3));
    // "Подключить": the event, then the window.
    PostMessageW(window, WM_COMMAND, 2, 0);
    const auto event = host_posted("event", nullptr);
    ASSERT_TRUE(event) << dump();
    EXPECT_EQ(*event,
              nlohmann::json::parse(R"({"type":"event","event":"tray-connect","payload":null})"));
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }, 10s));
}

TEST_F(WindowsDesktop, ShowWindowFromThePageBringsTheHiddenWindowBack) {
    SKIP_WITHOUT_WINDOWS();
    const Launched run = start();
    const HWND window = wait_window(run.pid);
    // SC_CLOSE through WM_SYSCOMMAND is what the window's own close button sends. The message is
    // only posted, so the test has to see the window hidden before it goes on; otherwise the last
    // check could pass on a window that never closed.
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(window); }, 10s));
    page_says(R"({"type":"invoke","id":4,"command":"show_window","args":{}})");
    ASSERT_TRUE(host_posted("reply", 4));
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }, 10s));
}

// --- The first screen -------------------------------------------------------------------------

TEST_F(WindowsDesktop, TheFirstDocumentGetsTheFirstScreenAndLaterOnesNull) {
    SKIP_WITHOUT_WINDOWS();
    start();
    const std::optional<std::string> script = line_.wait_for("script");
    ASSERT_TRUE(script);
    const std::string text = from_hex(*script);
    // Only the app's own top document takes it.
    EXPECT_NE(text.find("window !== window.top"), std::string::npos);
    // The script compares the whole origin.
    EXPECT_NE(text.find("location.origin !== 'http://corvane.localhost'"), std::string::npos);
    EXPECT_NE(text.find("corvaneFirstScreen"), std::string::npos);
    EXPECT_NE(text.find(R"("connection":)"), std::string::npos) << text;
    // Nothing is stored in this prefix: signed out, read in time.
    EXPECT_NE(text.find(R"("accountKey":"")"), std::string::npos) << text;
    EXPECT_EQ(text.find("/* first screen */"), std::string::npos);
    // Once the page has spoken, a reload gets null.
    std::size_t first = 0;
    // Remembers where the first script was reported, so that the search below, from first + 1,
    // finds the one put in its place. Prefixes match only at the start of a line, so
    // "remove-script" is not taken for "script".
    line_.wait_for("script", 0, &first);
    page_says(R"({"type":"listening","event":"connection-state"})");
    ASSERT_TRUE(line_.wait_for("remove-script").has_value());
    const std::optional<std::string> later = line_.wait_for("script", first + 1);
    ASSERT_TRUE(later);
    EXPECT_NE(from_hex(*later).find("const data = null;"), std::string::npos) << from_hex(*later);
}

// --- Keeping the page at home -----------------------------------------------------------------

// What the program handed to the system's default handler: Wine's opener runs xdg-open, and
// scripts/test-windows.sh puts a recorder of that name first on the Linux search path, which
// names its record in CORVANE_OPENED_LOG. Nothing when the suite runs without it.
std::optional<fs::path> opened_record() {
    wchar_t value[1024] = {};
    if (GetEnvironmentVariableW(L"CORVANE_OPENED_LOG", value, 1024) == 0)
        return std::nullopt;
    // Wine shows the Linux root as drive Z:, so /tmp/opened becomes Z:/tmp/opened, which this
    // Windows program can open.
    return fs::path(L"Z:" + std::wstring(value));
}

TEST_F(WindowsDesktop, NavigationAwayIsCancelledAndNewWindowsAreRefused) {
    SKIP_WITHOUT_WINDOWS();
    const std::optional<fs::path> record = opened_record();
    if (!record)
        GTEST_SKIP() << "no recorder for the addresses opened outside (CORVANE_OPENED_LOG)";
    std::error_code ignored;
    // Done before the program starts, so the record holds only what this run opened. The error
    // code takes the case where there is no record yet, which would otherwise be able to throw.
    fs::remove(*record, ignored);
    start();
    struct Case {
        const char* command;
        const char* uri;
        const char* outcome;
    };
    const Case cases[] = {
        {"navigate", "http://corvane.localhost/settings", "navigation allowed"},
        {"navigate", "https://t.me/corvane", "navigation cancelled"},
        {"navigate", "http://corvane.localhost.evil.example/", "navigation cancelled"},
        {"navigate", "file:///C:/windows/win.ini", "navigation cancelled"},
        {"frame-navigate", "http://corvane.localhost/frame", "frame-navigation allowed"},
        {"frame-navigate", "https://example.com/", "frame-navigation cancelled"},
        {"new-window", "https://t.me/corvane", "new-window handled=1"},
        {"new-window", "javascript:alert(1)", "new-window handled=1"},
    };
    for (const Case& c : cases) {
        const std::size_t from = line_.count();
        line_.send(std::string(c.command) + " " + c.uri);
        // Takes the first word of the outcome as the event to wait for. For "navigation cancelled"
        // that is "navigation"; wait_for returns "cancelled" and the address, and the comparison
        // puts the word back in front.
        const std::string prefix =
            std::string(c.outcome).substr(0, std::string(c.outcome).find(' '));
        const std::optional<std::string> got = line_.wait_for(prefix, from);
        ASSERT_TRUE(got) << c.uri;
        EXPECT_EQ(prefix + " " + *got, std::string(c.outcome) + " " + c.uri);
    }
    // A web link out, whether followed or opened in a new window, goes to the default browser; a
    // file, a frame's page or a script address never does.
    const std::string expected =
        "https://t.me/corvane\nhttp://corvane.localhost.evil.example/\nhttps://t.me/corvane\n";
    // The opener runs as a process of its own and may write later than the cancelled event
    // arrives, hence the wait by size. Because it accepts a longer record too, an extra address
    // fails the exact comparison that follows. The expected order is that of the commands.
    EXPECT_TRUE(wait_until([&] { return read_file(*record).size() >= expected.size(); }, 10s));
    EXPECT_EQ(read_file(*record), expected);
}

// --- Close, tray-only, back -------------------------------------------------------------------

TEST_F(WindowsDesktop, CloseHidesToTheTrayAndALeftClickBringsTheWindowBack) {
    SKIP_WITHOUT_WINDOWS();
    const Launched run = start();
    const HWND window = wait_window(run.pid);
    ASSERT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }, 10s));
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(window); }, 10s));
    EXPECT_FALSE(exited(run, nullptr, 300ms));
    // Plays the message the shell sends to the window for its tray icon, with the mouse event in
    // the last argument, so no real icon needs to be clicked.
    PostMessageW(window, WM_APP + 1, 1, WM_LBUTTONUP);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }, 10s));
}

TEST_F(WindowsDesktop, TrayOnlyClosesTheControllerAndOpenMakesANewOne) {
    SKIP_WITHOUT_WINDOWS();
    // Replaces the fixture's "0" and has to come before start(), since a running program does not
    // see later changes to this process's environment.
    set_environment("CORVANE_TRAY_ONLY_AFTER_SECONDS", "1");
    const Launched run = start();
    const HWND window = wait_window(run.pid);
    ASSERT_EQ(line_.wait_for("controller"), "1");
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_EQ(line_.wait_for("closed"), "1") << dump();
    EXPECT_FALSE(exited(run, nullptr, 100ms));
    // "Открыть"
    PostMessageW(window, WM_COMMAND, 1, 0);
    // The number is part of the prefix, so nothing is left over and success is an empty text. A
    // controller that never came gives nullopt, which does not equal it.
    EXPECT_EQ(line_.wait_for("controller 2"), "") << dump();
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }, 10s));
    // The new page gets the connection again (the key it asks for).
    std::size_t at = 0;
    // Finds the place of the second controller, so that the script checked is the new page's and
    // not the one reported for the first page.
    line_.wait_for("controller 2", 0, &at);
    const std::optional<std::string> script = line_.wait_for("script", at);
    ASSERT_TRUE(script);
    EXPECT_NE(from_hex(*script).find(R"("connection":)"), std::string::npos);
}

TEST_F(WindowsDesktop, TrayConnectFromTrayOnlyReachesTheNewPageOnceItListens) {
    SKIP_WITHOUT_WINDOWS();
    set_environment("CORVANE_TRAY_ONLY_AFTER_SECONDS", "1");
    const Launched run = start();
    const HWND window = wait_window(run.pid);
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(line_.wait_for("closed").has_value());
    PostMessageW(window, WM_COMMAND, 2, 0);  // "Подключить"
    std::size_t at = 0;
    ASSERT_TRUE(line_.wait_for("controller 2", 0, &at).has_value()) << dump();
    // Moves `at` on to the second page's "ready". The event must be held back until that page says
    // it listens, so its absence is checked first and its arrival after the message, both from
    // this point.
    line_.wait_for("ready", at, &at);
    EXPECT_FALSE(host_posted("event", nullptr, at, 300ms));
    page_says(R"({"type":"listening","event":"tray-connect"})");
    const auto event = host_posted("event", nullptr, at);
    ASSERT_TRUE(event) << dump();
    EXPECT_EQ((*event)["event"], "tray-connect");
}

TEST_F(WindowsDesktop, ABrowserProcessThatDiesIsReplacedByANewEnvironmentAndPage) {
    SKIP_WITHOUT_WINDOWS();
    start();
    // No window message is posted afterwards: the second controller has to come from the program's
    // own handling of the failure.
    line_.send("fail-browser");
    EXPECT_EQ(line_.wait_for("closed"), "1");
    EXPECT_EQ(line_.wait_for("controller 2"), "") << dump();
}

// --- One instance, quit, end of session -------------------------------------------------------

TEST_F(WindowsDesktop, ASecondLaunchHandsOverAndEndsAndOneAtLoginEndsQuietly) {
    SKIP_WITHOUT_WINDOWS();
    const Launched first = start();
    const HWND window = wait_window(first.pid);
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(window); }, 10s));

    // The window is hidden first, so that the two launches can be told apart: the one with
    // --autostart must leave it hidden, and the plain one must bring it back. Both end with 0, and
    // the 99 set below shows if no status was read.
    const Launched at_login = launch(L"--autostart");
    DWORD status = 99;
    ASSERT_TRUE(exited(at_login, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(IsWindowVisible(window));

    const Launched second = launch();
    ASSERT_TRUE(exited(second, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }, 10s));
    EXPECT_FALSE(exited(first, nullptr, 100ms));
}

// The engine this test's program started: the one running from the test's own folder.
std::optional<DWORD> engine_pid(const fs::path& engine) {
    // Compares full paths and not file names, because an engine of the same name may run from
    // elsewhere on the machine. Processes that refuse even the limited query right are passed
    // over. Returns nullopt when none matches.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    std::optional<DWORD> found;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 2] = {};
        DWORD size = MAX_PATH * 2;
        if (QueryFullProcessImageNameW(process, 0, image, &size) &&
            fs::path(image).lexically_normal() == engine.lexically_normal()) {
            found = entry.th32ProcessID;
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

bool process_alive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process)
        return false;
    // An ended process can still be opened while someone holds a handle to it, so opening it is
    // not enough. Its handle is signalled once it has ended, and a zero wait that times out means
    // that it still runs.
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

class EndsOfRun : public WindowsDesktop, public testing::WithParamInterface<const char*> {};

// The parameter picks one of three ways to end the run; the steps before and the checks after are
// shared. The engine must first be seen running, or its absence at the end would prove nothing.
TEST_P(EndsOfRun, StopTheEngineBeforeTheProcessEnds) {
    SKIP_WITHOUT_WINDOWS();
    const Launched run = start();
    const HWND window = wait_window(run.pid);
    page_says(R"({"type":"listening","event":"engine-log"})");
    page_says(
        R"({"type":"invoke","id":5,"command":"start_connection","args":{"configJson":"{}"}})");
    // Starting the connection gets 60 seconds instead of the usual 20, because the reply comes
    // only after the program has dealt with the engine's start.
    const auto started = host_posted("reply", 5, 0, 60s);
    ASSERT_TRUE(started) << dump();
    ASSERT_EQ((*started)["ok"], true) << started->dump();
    page_says(R"({"type":"invoke","id":6,"command":"get_connection_status","args":{}})");
    const auto status = host_posted("reply", 6);
    ASSERT_TRUE(status);
    ASSERT_EQ((*status)["value"], true);
    std::optional<DWORD> engine;
    ASSERT_TRUE(wait_until(
        [&] {
            return (engine = engine_pid(app_ / "binaries" / "sing-box-x86_64-pc-windows-msvc.exe"))
                .has_value();
        },
        10s));
    ASSERT_TRUE(process_alive(*engine));
    // The engine's words reach the listening page as they come.
    const auto log = host_event("engine-log");
    ASSERT_TRUE(log) << dump();
    EXPECT_EQ((*log)["event"], "engine-log");
    EXPECT_NE((*log)["payload"].dump().find("stand-in"), std::string::npos) << log->dump();

    const std::string end = GetParam();
    if (end == "quit") {
        PostMessageW(window, WM_COMMAND, 4, 0);  // "Выход"
    } else if (end == "session") {
        // What Windows sends at log-off: the program must be done when the second returns.
        ASSERT_TRUE(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
        // SendMessageW returns only when the window has handled the message, and TRUE says that
        // the session really ends. The engine should be gone by then, so the check after it allows
        // just one second.
        SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        EXPECT_TRUE(wait_until([&] { return !process_alive(*engine); }, 1s));
    } else {
        // Closing with the preference off ends the run.
        page_says(
            R"({"type":"invoke","id":11,"command":"set_minimize_on_close","args":{"enabled":false}})");
        // The reply must be in before the window is closed; otherwise the close could be handled
        // under the old preference and only hide the window.
        ASSERT_TRUE(host_posted("reply", 11));
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    DWORD exit_status = 99;
    ASSERT_TRUE(exited(run, &exit_status, 60s));
    EXPECT_EQ(exit_status, 0u);
    // Checked once and without waiting: the engine must be gone by the time the program's process
    // has ended, not some time later.
    EXPECT_FALSE(process_alive(*engine));
}

INSTANTIATE_TEST_SUITE_P(QuitSessionAndClose, EndsOfRun,
                         testing::Values("quit", "session", "close"));

// --- No runtime -------------------------------------------------------------------------------

std::wstring panel_text(HWND window) {
    // Joins the texts of the window's direct STATIC children; passing the last child found makes
    // FindWindowExW go on after it. Without such a child the result is empty, which the caller
    // takes as a panel not yet made.
    std::wstring text;
    for (HWND child = FindWindowExW(window, nullptr, L"STATIC", nullptr); child;
         child = FindWindowExW(window, child, L"STATIC", nullptr)) {
        wchar_t buffer[256] = {};
        GetWindowTextW(child, buffer, 256);
        text += buffer;
    }
    return text;
}

class MissingRuntime : public WindowsDesktop, public testing::WithParamInterface<const char*> {};

TEST_P(MissingRuntime, SaysSoInAPlainWindowAndKeepsTheTray) {
    SKIP_WITHOUT_WINDOWS();
    // Set before the launch so that the program inherits it. launch() is used because start()
    // would wait for a "ready" that cannot come without a controller.
    set_environment(GetParam(), "1");
    const Launched run = launch();
    const HWND window = wait_window(run.pid);
    // The text and its button, made one after the other.
    ASSERT_TRUE(wait_until(
        [&] {
            return !panel_text(window).empty() &&
                   FindWindowExW(window, nullptr, L"BUTTON", nullptr) != nullptr;
        },
        20s))
        << dump();
    EXPECT_EQ(panel_text(window), L"Для работы Corvane нужен Microsoft Edge WebView2 Runtime.");
    // Asked only after the panel is complete, so a short wait is enough to show that no controller
    // was made alongside it.
    EXPECT_FALSE(line_.wait_for("controller", 0, nullptr, 200ms));
    // The tray still works: "Выход" ends the program.
    PostMessageW(window, WM_COMMAND, 4, 0);
    DWORD status = 99;
    ASSERT_TRUE(exited(run, &status));
    EXPECT_EQ(status, 0u);
}

INSTANTIATE_TEST_SUITE_P(NoRuntimeOrNoEnvironment, MissingRuntime,
                         testing::Values("CORVANE_WV2_NO_RUNTIME",
                                         "CORVANE_WV2_ENVIRONMENT_FAILS"));

}  // namespace
}  // namespace corvane
