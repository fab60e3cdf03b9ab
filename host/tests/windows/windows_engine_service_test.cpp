// corvane-engine-service.exe under Wine: registered with Wine's service manager and started as a
// service, driven over its pipe with the stand-in engine in the installed engine's place. Each
// test has its own service name, pipe and data folder, so no test meets an installed service.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <optional>

#include "base/utf8.h"
#include "core/connection/choose_connection.h"
#include "core/connection/service_protocol.h"
#include "core/connection/state.h"
#include "core/engine/configuration_policy.h"
#include "core/engine/record.h"
#include "platform/service_link/pipe.h"
#include "platform/service_link/service_manager.h"
#include "windows_test_support.h"

#include <sddl.h>  // after <windows.h>, which the support header brings

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char* kEngineName = "sing-box-x86_64-pc-windows-msvc.exe";

// Runs a program to its end and gives its exit code.
DWORD run_program(std::vector<std::string> argv) {
    std::wstring command_line;
    for (const std::string& arg : argv) command_line += L"\"" + to_wide(arg) + L"\" ";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
        return static_cast<DWORD>(-1);
    }
    WaitForSingleObject(info.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

// A folder made with the access list given (SDDL); `own` adds this user, as the service's own
// folder made by the service running as this user holds it.
bool make_folder(const fs::path& dir, std::wstring sddl, bool own) {
    if (own) {
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
        sddl += L"(A;OICI;FA;;;" + std::wstring(text) + L")";
        LocalFree(text);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    fs::create_directories(dir.parent_path());
    SECURITY_ATTRIBUTES security{sizeof(security), descriptor, FALSE};
    const bool made = CreateDirectoryW(dir.c_str(), &security) != FALSE;
    LocalFree(descriptor);
    return made;
}

// Runs a program to its end with its output and error streams in files; its exit code.
DWORD run_program_into(std::vector<std::string> argv, const fs::path& out, const fs::path& err) {
    std::wstring command_line;
    for (const std::string& arg : argv) command_line += L"\"" + to_wide(arg) + L"\" ";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_file = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err_file = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_file;
    startup.hStdError = err_file;
    PROCESS_INFORMATION info{};
    DWORD code = static_cast<DWORD>(-1);
    // The test's own console is shared: a new one would take the streams' place under Wine.
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
        WaitForSingleObject(info.hProcess, 60000);
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    CloseHandle(out_file);
    CloseHandle(err_file);
    return code;
}

// A file of the published corpus, on one line, as the program would send it.
std::string corpus_line(const std::string& name) {
    return nlohmann::json::parse(read_file(fs::path(CORVANE_CONFIG_CORPUS) / name)).dump();
}

bool alive(std::uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// A client of the service as the program is one: requests out, replies and events in.
class Client {
  public:
    explicit Client(std::unique_ptr<PipeStream> stream) : stream_(std::move(stream)) {}

    ServiceReply ask(const std::string& request_without_id) {
        const std::int64_t id = next_id_++;
        std::string line = "{\"id\":" + std::to_string(id) + "," + request_without_id + "}\n";
        EXPECT_TRUE(stream_->write(line).ok());
        for (;;) {
            std::optional<ServiceReply> reply = next();
            if (!reply)
                return {};
            if (reply->is_event) {
                events.push_back(*reply);
                continue;
            }
            if (reply->id == id)
                return *reply;
        }
    }
    // The next state event, waiting for it if none came yet.
    std::optional<ConnectionState> next_event() {
        while (events.empty()) {
            std::optional<ServiceReply> reply = next();
            if (!reply)
                return std::nullopt;
            if (reply->is_event)
                events.push_back(*reply);
        }
        ServiceReply event = events.front();
        events.pop_front();
        return event.state;
    }

    std::deque<ServiceReply> events;

  private:
    std::optional<ServiceReply> next() {
        bool too_long = false;
        for (;;) {
            if (std::optional<std::string> line = reader_.next(too_long))
                return parse_reply(*line);
            char buffer[4096];
            const Result<std::size_t> got = stream_->read(buffer, sizeof(buffer));
            if (!got || got.value() == 0)
                return std::nullopt;
            reader_.feed(std::string_view(buffer, got.value()));
        }
    }

    std::unique_ptr<PipeStream> stream_;
    LineReader reader_;
    std::int64_t next_id_ = 1;
};

class EngineService : public testing::Test {
  protected:
    EngineService() {
        static int counter = 0;
        const std::string suffix =
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        name = "CorvaneEngineTest-" + suffix;
        pipe = std::string(R"(\\.\pipe\com.halvorn.corvane.engine-test-)") + suffix;
        install_dir = temp.path() / "Corvane";
        data_dir = temp.path() / "ProgramData" / "Corvane";
        service_exe = install_dir / "corvane-engine-service.exe";
        engine = install_dir / "binaries" / kEngineName;
        fs::create_directories(engine.parent_path());
        fs::copy_file(fs::absolute(CORVANE_ENGINE_SERVICE), service_exe);
        fs::copy_file(fs::absolute(CORVANE_STAND_IN_ENGINE), engine);
        // The service is started by the service manager, whose environment it gets: the
        // stand-in's log goes where the stand-in's default puts it.
    }
    ~EngineService() override { uninstall(); }

    DWORD install() {
        return run_program({path_to_utf8(service_exe), "--install", "--name", name, "--pipe", pipe,
                            "--folder", path_to_utf8(data_dir)});
    }
    DWORD uninstall() {
        return run_program({path_to_utf8(service_exe), "--uninstall", "--name", name, "--folder",
                            path_to_utf8(data_dir)});
    }
    Client connect() {
        Result<std::unique_ptr<PipeStream>> stream = connect_service_pipe(pipe, name, 5s);
        EXPECT_TRUE(stream.ok()) << stream.error();
        return Client(stream ? std::move(stream).value() : nullptr);
    }
    std::optional<EngineRecord> record() const {
        return read_engine_record(data_dir / kEngineRecordName);
    }

    TempDir temp;
    std::string name;
    std::string pipe;
    fs::path install_dir;
    fs::path data_dir;
    fs::path service_exe;
    fs::path engine;
};

// The text of the engine log's last line as the service tells it; "" for none.
std::string last_log_line(Client& client) {
    const ServiceReply log = client.ask(R"("request":"log")");
    if (!log.ok || !log.lines.is_array() || log.lines.empty())
        return {};
    return log.lines.back().value("text", std::string());
}

TEST_F(EngineService, StartsStopsAndTellsTheStateOverItsPipe) {
    ASSERT_EQ(install(), 0u);
    const Result<std::uint32_t> service_pid = running_service_pid(name);
    ASSERT_TRUE(service_pid.ok()) << service_pid.error();
    ASSERT_NE(service_pid.value(), GetCurrentProcessId());

    Client client = connect();
    const ServiceReply first = client.ask(R"("request":"state")");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.state->phase, ConnectionPhase::Disconnected);
    ASSERT_TRUE(client.ask(R"("request":"subscribe")").ok);

    const ServiceReply started = client.ask(R"("request":"start","config":{"outbounds":[]})");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(started.state->phase, ConnectionPhase::Connected);
    // The engine is the installed one, run by the service with its configuration in the
    // service's folder.
    const std::optional<EngineRecord> engine_record = record();
    ASSERT_TRUE(engine_record);
    EXPECT_TRUE(alive(engine_record->pid));
    EXPECT_NE(engine_record->identity.started, 0u);
    // What was sent, with the engine's control line on loopback behind a secret.
    const nlohmann::json written = nlohmann::json::parse(read_file(data_dir / "singbox.json"));
    EXPECT_EQ(written["outbounds"], nlohmann::json::array());
    const nlohmann::json& api = written["experimental"]["clash_api"];
    EXPECT_EQ(api["external_controller"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(api["secret"].get<std::string>().size(), 64u);

    // The engine's own lines, from the output the service keeps for its starter.
    const ServiceReply log = client.ask(R"("request":"log")");
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_NE(log.lines.dump().find("sing-box (stand-in) started"), std::string::npos)
        << log.lines.dump();

    const ServiceReply stopped = client.ask(R"("request":"stop")");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.state->phase, ConnectionPhase::Disconnected);
    EXPECT_TRUE(eventually([&] { return !alive(engine_record->pid); }));
    EXPECT_FALSE(record());
    EXPECT_TRUE(eventually([&] { return last_log_line(client) == "sing-box завершился (код 1)"; }))
        << last_log_line(client);

    // The subscriber heard every change, in order.
    std::vector<ConnectionPhase> heard;
    while (heard.size() < 4) {
        const std::optional<ConnectionState> event = client.next_event();
        ASSERT_TRUE(event);
        heard.push_back(event->phase);
    }
    EXPECT_EQ(heard, (std::vector<ConnectionPhase>{
                         ConnectionPhase::Connecting, ConnectionPhase::Connected,
                         ConnectionPhase::Disconnecting, ConnectionPhase::Disconnected}));
}

TEST_F(EngineService, RefusesAConfigurationWithAForbiddenFieldByItsPath) {
    ASSERT_EQ(install(), 0u);
    Client client = connect();
    const ServiceReply refused = client.ask(
        R"("request":"start","config":{"route":{"dhcp_lea\u017fe_files":["C:\\windows\\win.ini"]}})");
    EXPECT_FALSE(refused.ok);
    // The core policy's own text, naming the field by its path in the engine's spelling.
    EXPECT_EQ(refused.error, std::string(kRefusedFieldPrefix) + "route.dhcp_lease_files.");
    EXPECT_FALSE(record());
    EXPECT_FALSE(fs::exists(data_dir / "singbox.json"));
}

// A panel's published template runs, with its cache in the service's folder and the control line
// the service's alone; a probe of a published file with a key path in a spelling only the
// engine's decoder takes for the field is refused by that field.
TEST_F(EngineService, RunsAPublishedConfigurationAndRefusesADangerousOneByItsField) {
    ASSERT_EQ(install(), 0u);
    Client client = connect();
    const ServiceReply started =
        client.ask(R"("request":"start","config":)" + corpus_line("marzban-filled.json"));
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(started.state->phase, ConnectionPhase::Connected);
    const nlohmann::json written = nlohmann::json::parse(read_file(data_dir / "singbox.json"));
    EXPECT_EQ(fs::path(written["experimental"]["cache_file"]["path"].get<std::string>()),
              data_dir / kEngineCacheFile);
    EXPECT_EQ(written["experimental"]["clash_api"].size(), 2u);
    ASSERT_TRUE(client.ask(R"("request":"stop")").ok);

    const ServiceReply refused = client.ask(R"("request":"start","config":)" +
                                            corpus_line("probe-shadowtls-kelvin-key-path.json"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              std::string(kRefusedFieldPrefix) + "outbounds[1].tls.client_key_path.");
    EXPECT_FALSE(record());
}

// What a provider runs on its template, on Windows: the same policy, nothing started.
TEST_F(EngineService, CheckConfigGivesTheEnginesConfigurationOrTheRefusal) {
    const fs::path corpus = fs::path(CORVANE_CONFIG_CORPUS);
    const fs::path out = temp.path() / "out.txt";
    const fs::path err = temp.path() / "err.txt";
    const auto check = [&](const fs::path& file) {
        return run_program_into({path_to_utf8(service_exe), "--check-config", path_to_utf8(file),
                                 "--folder", path_to_utf8(data_dir)},
                                out, err);
    };
    ASSERT_EQ(check(corpus / "nixos-web-panel.json"), 0u) << read_file(err);
    const nlohmann::json shown = nlohmann::json::parse(read_file(out));
    EXPECT_FALSE(shown["experimental"].contains("clash_api"));
    EXPECT_EQ(fs::path(shown["experimental"]["cache_file"]["path"].get<std::string>()),
              data_dir / kEngineCacheFile);

    EXPECT_EQ(check(corpus / "probe-tun-long-s-lease-files.json"), 1u);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(read_file(err), std::string(kRefusedFieldPrefix) + "route.dhcp_lease_files.\r\n");

    const fs::path not_json = temp.path() / "not.json";
    write_file(not_json, "{\"log\": ");
    EXPECT_EQ(check(not_json), 2u);
    EXPECT_EQ(check(temp.path() / "missing.json"), 2u);
    EXPECT_FALSE(fs::exists(data_dir / "singbox.json"));
}

TEST_F(EngineService, SeesAnEngineKilledFromOutsideAsEnded) {
    ASSERT_EQ(install(), 0u);
    Client client = connect();
    ASSERT_TRUE(client.ask(R"("request":"subscribe")").ok);
    ASSERT_TRUE(client.ask(R"("request":"start","config":{"outbounds":[]})").ok);
    const std::optional<EngineRecord> engine_record = record();
    ASSERT_TRUE(engine_record);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, engine_record->pid);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 9);
    CloseHandle(process);

    std::optional<ConnectionState> last;
    while ((last = client.next_event()) && last->phase != ConnectionPhase::Disconnected) {
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->error, std::string(kEngineEndedByItself));
    EXPECT_FALSE(record());
    // Its end, told after its last words by the service that waited for it.
    EXPECT_TRUE(eventually([&] { return last_log_line(client) == "sing-box завершился (код 9)"; }))
        << last_log_line(client);
}

TEST_F(EngineService, ItsEngineEndsWhenTheServiceProcessIsKilled) {
    ASSERT_EQ(install(), 0u);
    Client client = connect();
    ASSERT_TRUE(client.ask(R"("request":"start","config":{"outbounds":[]})").ok);
    const std::optional<EngineRecord> engine_record = record();
    ASSERT_TRUE(engine_record);
    const std::uint32_t service_pid = running_service_pid(name).value();
    HANDLE service = OpenProcess(PROCESS_TERMINATE, FALSE, service_pid);
    ASSERT_NE(service, nullptr);
    TerminateProcess(service, 9);
    CloseHandle(service);
    // The job's last handle was the service's: the engine goes with it.
    EXPECT_TRUE(eventually([&] { return !alive(engine_record->pid); }));
}

TEST_F(EngineService, AdoptsARecordedEngineThatStillRunsAndItsStopEndsIt) {
    // An engine left running (started here outside any job), recorded as the service records.
    const DWORD engine_pid = [&] {
        // The folder as the service left it.
        EXPECT_TRUE(make_folder(data_dir, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true));
        write_file(data_dir / "singbox.json", "{}");
        std::wstring command_line = L"\"" + engine.wstring() + L"\" run -c \"" +
                                    (data_dir / "singbox.json").wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &info));
        // Its whole identity, as the service's own record holds it.
        const std::optional<ProcessControl::Identity> identity =
            make_native_platform().process_control->identify(info.dwProcessId);
        EXPECT_TRUE(identity);
        EXPECT_TRUE(
            write_engine_record(data_dir / kEngineRecordName, {info.dwProcessId, *identity}).ok());
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return info.dwProcessId;
    }();
    ASSERT_NE(engine_pid, 0u);
    ASSERT_EQ(install(), 0u);

    Client client = connect();
    const ServiceReply state = client.ask(R"("request":"state")");
    ASSERT_TRUE(state.ok) << state.error;
    EXPECT_EQ(state.state->phase, ConnectionPhase::Connected);
    EXPECT_TRUE(alive(engine_pid));

    // Uninstalling leaves no service, no engine and no pipe.
    ASSERT_EQ(uninstall(), 0u);
    EXPECT_TRUE(eventually([&] { return !alive(engine_pid); }));
    EXPECT_FALSE(running_service_pid(name).ok());
    EXPECT_FALSE(connect_pipe_served_by(pipe, 0, 100ms).ok());
    const std::wstring wide_pipe = to_wide(pipe);
    EXPECT_EQ(CreateFileW(wide_pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Nor the last configuration, which holds the account's proxy credentials.
    EXPECT_FALSE(fs::exists(data_dir));
}

TEST_F(EngineService, DoesNotServeANameAnotherProcessTookFirst) {
    // A stranger serves the pipe's name before the service starts.
    std::wstring command_line =
        L"\"" + fs::absolute(CORVANE_PIPE_SQUATTER).wstring() + L"\" " + to_wide(pipe);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION squatter{};
    ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &squatter));
    const std::wstring wide_pipe = to_wide(pipe);
    ASSERT_TRUE(eventually([&] {
        return WaitNamedPipeW(wide_pipe.c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND;
    }));

    // The service refuses to run beside it, so its start fails.
    EXPECT_NE(install(), 0u);
    EXPECT_FALSE(running_service_pid(name).ok());
    // And the program, asking for the service by name, sends nothing to the stranger.
    const Result<std::unique_ptr<PipeStream>> stream = connect_service_pipe(pipe, name, 1s);
    EXPECT_FALSE(stream.ok());

    TerminateProcess(squatter.hProcess, 0);
    WaitForSingleObject(squatter.hProcess, 5000);
    CloseHandle(squatter.hThread);
    CloseHandle(squatter.hProcess);
}

TEST_F(EngineService, TheProgramRefusesAPipeServedByAnotherProcessThanTheService) {
    ASSERT_EQ(install(), 0u);
    // The service runs; a stranger serves another name; the program is pointed at the stranger's
    // name while asking for the running service: the server's id is not the service's.
    const std::string strangers = pipe + "-stranger";
    std::wstring command_line =
        L"\"" + fs::absolute(CORVANE_PIPE_SQUATTER).wstring() + L"\" " + to_wide(strangers);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION squatter{};
    ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &squatter));
    const std::wstring wide = to_wide(strangers);
    ASSERT_TRUE(eventually(
        [&] { return WaitNamedPipeW(wide.c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND; }));
    const Result<std::unique_ptr<PipeStream>> stream = connect_service_pipe(strangers, name, 5s);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), kPipeServedByStranger);
    // The service's own pipe passes the same check.
    EXPECT_TRUE(connect_service_pipe(pipe, name, 5s).ok());

    TerminateProcess(squatter.hProcess, 0);
    WaitForSingleObject(squatter.hProcess, 5000);
    CloseHandle(squatter.hThread);
    CloseHandle(squatter.hProcess);
}

TEST_F(EngineService, TheProgramUsesTheServiceWhenItAnswersAndItsOwnLaunchOtherwise) {
    // The installed names, as the program knows them.
    name = kEngineServiceName;
    pipe = kEnginePipeName;
    NativePlatform platform = make_native_platform();
    EXPECT_FALSE(choose_connection(platform, "http://127.0.0.1:9/generate_204").through_service);

    ASSERT_EQ(install(), 0u);
    ChosenConnection program = choose_connection(platform, "http://127.0.0.1:9/generate_204");
    ASSERT_TRUE(program.through_service);
    Connection& connection = *program.connection;
    connection.open();
    std::promise<Result<std::string>> answered;
    ASSERT_TRUE(
        connection
            .request_start(R"({"outbounds":[]})",
                           [&](const Result<std::string>& result) { answered.set_value(result); })
            .ok());
    const Result<std::string> started = answered.get_future().get();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(eventually([&] { return connection.state().phase == ConnectionPhase::Connected; }));
    // The engine is the service's, recorded in its folder, not in the user's.
    const std::optional<EngineRecord> engine_record = record();
    ASSERT_TRUE(engine_record);
    EXPECT_TRUE(alive(engine_record->pid));
    connection.stop_for_exit();
    EXPECT_TRUE(eventually([&] { return !alive(engine_record->pid); }));
    connection.shutdown();
}

// Whether a state request on this stream is answered (a refused connection is closed unread).
bool answers_state(PipeStream& stream) {
    if (!stream.write("{\"id\":1,\"request\":\"state\"}\n").ok())
        return false;
    char buffer[4096];
    const Result<std::size_t> got = stream.read(buffer, sizeof(buffer));
    return got && got.value() > 0 &&
           std::string_view(buffer, got.value()).find("\"ok\":true") != std::string_view::npos;
}

TEST_F(EngineService, OneProgramsConnectionsLeaveRoomForEveryOtherProgram) {
    ASSERT_EQ(install(), 0u);
    std::vector<std::unique_ptr<PipeStream>> held;
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        Result<std::unique_ptr<PipeStream>> stream = connect_service_pipe(pipe, name, 5s);
        if (!stream)
            continue;
        if (answers_state(*stream.value()))
            ++answered;
        held.push_back(std::move(stream).value());
    }
    EXPECT_EQ(answered, static_cast<int>(4));
    // Another program of the same user is still answered.
    EXPECT_EQ(run_program({path_to_utf8(fs::absolute(CORVANE_SERVICE_PROBE)), "--pipe", pipe,
                           "--name", name, "state"}),
              0u);
}

TEST_F(EngineService, AClientThatNeverReadsIsDroppedOnceItsRepliesPassTheLimit) {
    ASSERT_EQ(install(), 0u);
    Result<std::unique_ptr<PipeStream>> greedy = connect_service_pipe(pipe, name, 5s);
    ASSERT_TRUE(greedy.ok()) << greedy.error();
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "{\"id\":1,\"request\":\"state\"}\n";
    bool dropped = false;
    for (int sent = 0; sent < 2000 && !dropped; ++sent)
        dropped = !greedy.value()->write(batch).ok();
    EXPECT_TRUE(dropped) << "2,000,000 requests sent and the connection kept";
    Client other = connect();
    EXPECT_TRUE(other.ask(R"("request":"state")").ok);
}

// A folder someone else made at the service's folder's name (here one that lets everyone in, as
// a user's would): the service refuses to start, and the folder and what was put in it stay.
TEST_F(EngineService, RefusesToStartOnAFolderItDidNotMakeAndLeavesItAlone) {
    ASSERT_TRUE(make_folder(data_dir, L"D:(A;OICI;FA;;;WD)", false));
    write_file(data_dir / "engine.json", "planted");
    EXPECT_NE(install(), 0u);
    EXPECT_FALSE(running_service_pid(name).ok());
    EXPECT_EQ(read_file(data_dir / "engine.json"), "planted");
}

}  // namespace
}  // namespace corvane
