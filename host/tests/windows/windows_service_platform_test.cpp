// The engine service's Windows pieces under Wine: the pipe both ways with the caller's identity,
// the program's check of the pipe's server, the service's check that the name is its own, the
// engine in a job, and the service's folder.

#include "windows_test_support.h"  // <windows.h> before the security headers

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <future>
#include <thread>

#include "base/utf8.h"
#include "platform/service_link/pipe.h"
#include "service/windows/engine_process.h"
#include "service/windows/service_folder.h"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The process id keeps test processes running side by side apart, and the counter keeps names
// within one process apart: in process 1234 the first call, for "shutdown", gives a name ending in
// "shutdown-1234-0".
std::string unique_pipe_name(const char* what) {
    static int counter = 0;
    return std::string(R"(\\.\pipe\com.halvorn.corvane.test-)") + what + "-" +
           std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// The user's SID as text, taken from this process's token: what the server must report for a
// client that lives in the same process.
std::string own_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // TokenUser fills in a TOKEN_USER followed by the SID it points to, both in this buffer. A SID
    // takes at most 68 bytes, so 256 hold the two.
    unsigned char buffer[256];
    DWORD size = sizeof(buffer);
    GetTokenInformation(token, TokenUser, buffer, size, &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    std::string sid = to_utf8(text);
    // The conversion allocates the string, so it is freed here, after to_utf8 has made its copy.
    LocalFree(text);
    return sid;
}

// Wine keeps no access lists on files, so what a real Windows would show can't be read back.
bool running_under_wine() {
    // Only Wine's ntdll exports this function.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Makes a single read. The end of the stream gives "" and a failure gives text starting with
// "error: ", so comparing with "" accepts an orderly end and nothing else.
std::string read_some(PipeStream& stream) {
    char buffer[256];
    const Result<std::size_t> got = stream.read(buffer, sizeof(buffer));
    return got ? std::string(buffer, got.value()) : "error: " + got.error();
}

// A process serving a pipe name of its own, ended with the test.
class Squatter {
  public:
    explicit Squatter(const std::string& name) {
        // Kept in a std::wstring of its own because CreateProcessW may write into the command line
        // it is given.
        std::wstring command_line =
            L"\"" + fs::absolute(CORVANE_PIPE_SQUATTER).wstring() + L"\" " + to_wide(name);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &startup, &info_)) {
            // Only the process handle is needed later, to end the process and wait for it.
            CloseHandle(info_.hThread);
        }
        const std::wstring wide = to_wide(name);
        eventually([&] {
            // ERROR_FILE_NOT_FOUND means that no instance of the pipe exists yet. Any other
            // failure, such as a timeout on a busy pipe, already shows that the name is being
            // served, so the wait is over.
            return WaitNamedPipeW(wide.c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND;
        });
    }
    ~Squatter() {
        TerminateProcess(info_.hProcess, 0);
        // TerminateProcess only starts the end. Waiting up to 5 seconds lets the process go, and
        // its pipe name with it, before the test continues.
        WaitForSingleObject(info_.hProcess, 5000);
        CloseHandle(info_.hProcess);
    }
    DWORD pid() const { return info_.dwProcessId; }

  private:
    PROCESS_INFORMATION info_{};
};

TEST(ServicePipe, CarriesBytesBothWaysAndNamesTheCallerFromItsToken) {
    const std::string name = unique_pipe_name("round-trip");
    Result<std::unique_ptr<PipeServer>> server = PipeServer::create(name);
    ASSERT_TRUE(server.ok()) << server.error();
    // Accepting waits for a client, so it runs on a thread of its own while this one connects.
    auto accepted = std::async(std::launch::async, [&] { return server.value()->accept(); });

    // Server and client are both in this process, so the server id to expect is our own.
    Result<std::unique_ptr<PipeStream>> client =
        connect_pipe_served_by(name, GetCurrentProcessId(), 5s);
    ASSERT_TRUE(client.ok()) << client.error();
    Result<std::unique_ptr<PipeStream>> served = accepted.get();
    ASSERT_TRUE(served.ok()) << served.error();
    ASSERT_TRUE(served.value());

    ASSERT_TRUE(client.value()->write("{\"id\":1}\n").ok());
    EXPECT_EQ(read_some(*served.value()), "{\"id\":1}\n");
    ASSERT_TRUE(served.value()->write("ответ\n").ok());
    EXPECT_EQ(read_some(*client.value()), "ответ\n");

    const Result<PipeCaller> caller = served.value()->peer();
    ASSERT_TRUE(caller.ok()) << caller.error();
    EXPECT_EQ(caller.value().pid, GetCurrentProcessId());
    EXPECT_EQ(caller.value().sid, own_sid());
    EXPECT_TRUE(caller.value().interactive);
    // The process id alone can be given out again later; together with the start time it names one
    // process.
    EXPECT_NE(caller.value().process_start, 0u);
    EXPECT_EQ(client.value()->peer().value().pid, GetCurrentProcessId());

    // The client's end is seen as the end of the stream.
    { std::unique_ptr<PipeStream> closing = std::move(client).value(); }
    // The read has to succeed with zero bytes: a broken pipe reported as a failure would show up
    // as "error: ...".
    EXPECT_EQ(read_some(*served.value()), "");
}

TEST(ServicePipe, ShutdownEndsAWaitingReadAndCancelEndsAWaitingAccept) {
    const std::string name = unique_pipe_name("shutdown");
    Result<std::unique_ptr<PipeServer>> server = PipeServer::create(name);
    ASSERT_TRUE(server.ok()) << server.error();
    auto accepted = std::async(std::launch::async, [&] { return server.value()->accept(); });
    Result<std::unique_ptr<PipeStream>> client =
        connect_pipe_served_by(name, GetCurrentProcessId(), 5s);
    ASSERT_TRUE(client.ok()) << client.error();
    std::unique_ptr<PipeStream> served = accepted.get().value();

    auto reading = std::async(std::launch::async, [&] { return read_some(*served); });
    // Gives the other thread time to be inside its read, so that shutdown has a waiting call to
    // end. The pause before cancel below does the same for accept.
    std::this_thread::sleep_for(100ms);
    served->shutdown();
    EXPECT_EQ(reading.get(), "");
    // Shutdown closes both directions: the read ended as at the end of a stream, and a write now
    // fails.
    EXPECT_FALSE(served->write("late\n").ok());

    auto waiting = std::async(std::launch::async, [&] { return server.value()->accept(); });
    std::this_thread::sleep_for(100ms);
    server.value()->cancel();
    Result<std::unique_ptr<PipeStream>> after_cancel = waiting.get();
    ASSERT_TRUE(after_cancel.ok()) << after_cancel.error();
    // A cancelled accept is no error. It succeeds with a null stream, so a caller has to check the
    // pointer as well as the result.
    EXPECT_FALSE(after_cancel.value());
}

TEST(ServicePipe, ANameAnotherProcessServesIsRefusedByBothEnds) {
    const std::string name = unique_pipe_name("squatted");
    // Must come before the server is created: the constructor waits for the other process to serve
    // the name, and only then is there something to refuse.
    Squatter squatter(name);
    // The service does not serve beside a stranger, which would get some of its clients (Wine
    // does not refuse a second first instance, so the service's own check decides here).
    const Result<std::unique_ptr<PipeServer>> server = PipeServer::create(name);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error(), kPipeNameTaken);
    // The program sends nothing to a server that is not the process it expects.
    const Result<std::unique_ptr<PipeStream>> client =
        connect_pipe_served_by(name, GetCurrentProcessId(), 5s);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), kPipeServedByStranger);
    // The same client check passes for the squatter's own id: the refusal is about who serves.
    EXPECT_TRUE(connect_pipe_served_by(name, squatter.pid(), 5s).ok());
}

TEST(ServicePipe, NoPipeIsTheSystemsText) {
    const Result<std::unique_ptr<PipeStream>> client =
        connect_pipe_served_by(unique_pipe_name("absent"), GetCurrentProcessId(), 1s);
    ASSERT_FALSE(client.ok());
    // Nobody serves this name, and the caller gets the system's own message for it, unlike the two
    // refusals above, which have texts of their own.
    EXPECT_EQ(client.error(), system_error_text(ERROR_FILE_NOT_FOUND));
}

class JobEngineTest : public testing::Test {
  protected:
    JobEngineTest() {
        engine = temp.path() / "Corvane" / "binaries" / "sing-box-x86_64-pc-windows-msvc.exe";
        fs::create_directories(engine.parent_path());
        fs::copy_file(fs::absolute(CORVANE_STAND_IN_ENGINE), engine);
        write_file(temp.path() / "singbox.json", "{}");
    }
    // Whether the process with this id still runs. Opening it is not enough, since an ended
    // process can be opened while someone holds a handle to it. A wait of zero decides: it times
    // out for a running process and succeeds at once for an ended one.
    static bool alive(DWORD pid) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (process == nullptr)
            return false;
        const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        return running;
    }
    TempDir temp;
    fs::path engine;
};

TEST_F(JobEngineTest, StartsTheEngineWithItsArgumentsAndEndsIt) {
    // A child takes its environment when it is created, so the variable is set just around the
    // start, and emptied before a failed assertion could leave the test.
    set_environment("CORVANE_STAND_IN_LOG", path_to_utf8(temp.path() / "engine.log"));
    Result<std::unique_ptr<JobEngine>> started = JobEngine::start(
        engine, {"run", "-c", path_to_utf8(temp.path() / "singbox.json")}, temp.path());
    set_environment("CORVANE_STAND_IN_LOG", "");
    ASSERT_TRUE(started.ok()) << started.error();
    JobEngine& job = *started.value();
    EXPECT_TRUE(alive(job.pid()));
    EXPECT_TRUE(job.running());
    // Returns false when the time runs out with the engine still running, whereas terminate below
    // returns true once it has ended.
    EXPECT_FALSE(job.wait_for_end(100ms));
    EXPECT_TRUE(job.terminate(5s));
    EXPECT_FALSE(job.running());
    EXPECT_TRUE(eventually([&] { return !alive(job.pid()); }));
}

TEST_F(JobEngineTest, AdoptsOnlyTheVeryProcessRecorded) {
    const DWORD pid = start_stand_in_engine(temp.path());
    ASSERT_NE(pid, 0u);
    // Holding this handle keeps the process object, so its id cannot pass to another process
    // during the test and its end can be waited for below.
    HANDLE process = OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process, &created, &exited, &kernel, &user);
    // Joins the two halves of the creation time into one 64-bit number: high 1 and low 5 give
    // 4294967296 + 5 = 4294967301.
    const ProcessStartTime started =
        (static_cast<ProcessStartTime>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    const fs::path running_image = fs::absolute(CORVANE_STAND_IN_ENGINE);

    // Another start (a later process given the same id) or another executable: not ours.
    EXPECT_FALSE(JobEngine::adopt(pid, started + 1, running_image).ok());
    // The id and the start time are right here and only the path is wrong. The fixture's engine is
    // a copy with the same bytes, so the location decides, not the content.
    EXPECT_FALSE(JobEngine::adopt(pid, started, engine).ok());

    Result<std::unique_ptr<JobEngine>> adopted = JobEngine::adopt(pid, started, running_image);
    ASSERT_TRUE(adopted.ok()) << adopted.error();
    EXPECT_EQ(adopted.value()->started(), started);
    EXPECT_TRUE(adopted.value()->terminate(5s));
    // Checked through the test's own handle, independently of what the adopted object reports.
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    CloseHandle(process);
}

TEST(ServiceFolder, IsMadeAndKeptWithItsFilesAndAFileInItsPlaceGoes) {
    TempDir temp;
    const fs::path folder = temp.path() / "Corvane";
    ASSERT_TRUE(prepare_service_folder(folder).ok());
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_TRUE(write_service_file(folder / "engine.json", "{\"pid\":1}").ok());
    // The second write has to replace the first whole, and the check below shows that no ".new"
    // file stays beside it.
    ASSERT_TRUE(write_service_file(folder / "engine.json", "{\"pid\":2}").ok());
    EXPECT_EQ(read_file(folder / "engine.json"), "{\"pid\":2}");
    EXPECT_FALSE(fs::exists(folder / "engine.json.new"));

    // Its own folder, made again at the next start, keeps the record the service adopts from.
    ASSERT_TRUE(prepare_service_folder(folder).ok());
    EXPECT_EQ(read_file(folder / "engine.json"), "{\"pid\":2}");

    const fs::path file_in_place = temp.path() / "Other";
    write_file(file_in_place, "planted");
    // A plain file holds the folder's name. Preparing succeeds all the same, and a directory
    // stands there afterwards.
    const Result<void> prepared = prepare_service_folder(file_in_place);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_TRUE(fs::is_directory(file_in_place));
}

TEST(ServiceFolder, OnlySystemAndAdministratorsMayUseIt) {
    if (running_under_wine())
        GTEST_SKIP() << "Wine keeps no access lists on files: a real Windows shows this";
    TempDir temp;
    const fs::path folder = temp.path() / "Corvane";
    ASSERT_TRUE(prepare_service_folder(folder).ok());
    ASSERT_TRUE(write_service_file(folder / "singbox.json", "{}").ok());
    // The file is checked as well as the folder, since each has an access list of its own.
    for (const fs::path& path : {folder, folder / "singbox.json"}) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        // The list is compared in its SDDL text form, where an entry ends with the account it is
        // for: (A;;FA;;;SY) allows the system full access.
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
        const std::string sddl = to_utf8(text);
        LocalFree(text);
        // The list that dacl points to lies inside the descriptor, so this one call frees both.
        LocalFree(descriptor);
        EXPECT_NE(sddl.find("P"), std::string::npos) << sddl;  // nothing inherited from above
        // Users, everyone and authenticated users must have no entry; the system and the
        // administrators must each have one.
        EXPECT_EQ(sddl.find(";;;BU)"), std::string::npos) << sddl;
        EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << sddl;
        EXPECT_EQ(sddl.find(";;;AU)"), std::string::npos) << sddl;
        EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
        EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
    }
}

}  // namespace
}  // namespace corvane
