// The Windows layer's smaller facilities under Wine: starting programs with an argument list,
// the clipboard through cmd and clip, opening an address, the Credential Manager, known folders,
// the instance lock.

#include <winsock2.h>  // before <windows.h>, which would bring the old winsock

#include "windows_test_support.h"  // <windows.h> before <wincred.h>

#include <gtest/gtest.h>
#include <sddl.h>
#include <wincred.h>
#include <thread>

#include "base/utf8.h"
#include "platform/desktop/desktop.h"
#include "platform/instance_lock/instance_lock.h"
#include "platform/win32/child.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

using namespace testing_support;

class WindowsSystem : public testing::Test {
  protected:
    WindowsSystem() { use_stand_ins(); }

    TempDir temp;
    NativePlatform platform = make_native_platform();
};

TEST_F(WindowsSystem, ArgumentsReachTheProgramUnchangedAndItsExitCodeComesBack) {
    // Each of these needs the command-line quoting rules: spaces, quotes, backslashes before a
    // quote or at the end, empty arguments, line breaks, text beyond ASCII.
    const std::vector<std::string> arguments = {"plain",
                                                "with space",
                                                "",
                                                "quote\"inside",
                                                "trailing\\",
                                                "two\\\\\"three",
                                                "tab\tand\nline",
                                                "C:\\Program Files\\Corvane\\",
                                                "\\\\server\\share",
                                                "Кириллица ’‘",
                                                "\"",
                                                "\\\"\\"};
    set_environment("CORVANE_POWERSHELL_LOG", path_to_utf8(temp.path() / "args.log"));
    set_environment("CORVANE_POWERSHELL_ANSWER", "exit:3");
    std::vector<std::string> argv = {"powershell"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Result<int> ran = platform.processes->run(argv, {});
    set_environment("CORVANE_POWERSHELL_ANSWER", "");
    set_environment("CORVANE_POWERSHELL_LOG", "");
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value(), 3);
    EXPECT_EQ(read_json_lines(temp.path() / "args.log").at(0), nlohmann::json(arguments));
}

TEST_F(WindowsSystem, AChildInheritsNoHandleButItsStandardStreams) {
    // An inheritable pipe of the host's own, as other children's pipes or files would be: while
    // any process holds its write end, the read end sees no end of the pipe.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));

    set_environment("CORVANE_POWERSHELL_ANSWER", "sleep:3000");
    Result<ChildProcess> child = ChildProcess::start({"powershell"}, {false, true});
    set_environment("CORVANE_POWERSHELL_ANSWER", "");
    ASSERT_TRUE(child.ok()) << child.error();
    ChildProcess running = std::move(child).value();
    CloseHandle(write_end);

    DWORD available = 0;
    const bool open = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = GetLastError();
    EXPECT_FALSE(open) << "the running child holds the host's pipe";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(running.wait().value(), 0);
    CloseHandle(read_end);
}

TEST_F(WindowsSystem, ProgramThatDoesNotExistGivesTheSystemsText) {
    const Result<int> ran = platform.processes->run({"no-such-program-here"}, {});
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), system_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ran.error().find_first_of("\r\n"), std::string::npos);
}

class WindowsClipboard : public WindowsSystem {
  protected:
    WindowsClipboard() {
        set_environment("CORVANE_CLIP_LOG", path_to_utf8(log));
        set_environment("CORVANE_CLIP_EXIT", "");
    }
    ~WindowsClipboard() override {
        set_environment("CORVANE_CLIP_LOG", "");
        set_environment("CORVANE_CLIP_EXIT", "");
    }

    const fs::path log = temp.path() / "clip.bytes";
};

TEST_F(WindowsClipboard, CyrillicTextReachesClipAsUtf8BytesUnchanged) {
    const std::string text = "Ключ: 1234 5678 9012 3456\nвторая строка, ‘кавычки’ и €";
    ASSERT_TRUE(platform.clipboard->copy_text(text).ok());
    EXPECT_EQ(read_file(log), text);  // no byte-order mark, no line end, no code page
}

TEST_F(WindowsClipboard, EmptyTextStartsClipAndWritesNothing) {
    ASSERT_TRUE(platform.clipboard->copy_text("").ok());
    ASSERT_TRUE(fs::exists(log));  // clip ran and saw the end of its input
    EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(WindowsClipboard, ClipsExitStatusIsNotExamined) {
    set_environment("CORVANE_CLIP_EXIT", "1");
    EXPECT_TRUE(platform.clipboard->copy_text("x").ok());
    EXPECT_EQ(read_file(log), "x");
}

TEST_F(WindowsClipboard, ToolThatStopsReadingFailsTheCopyWithTheSystemsText) {
    set_environment("CORVANE_CLIP_EXIT_AT_ONCE", "1");
    // More than a pipe holds, so the write must meet the closed end.
    const Result<void> copied = platform.clipboard->copy_text(std::string(1 << 22, 'x'));
    set_environment("CORVANE_CLIP_EXIT_AT_ONCE", "");
    ASSERT_FALSE(copied.ok());
    // Windows reports a write to a pipe without readers as ERROR_NO_DATA, Wine as
    // ERROR_BROKEN_PIPE; either way the system's own text is what comes back.
    EXPECT_TRUE(copied.error() == system_error_text(ERROR_NO_DATA) ||
                copied.error() == system_error_text(ERROR_BROKEN_PIPE))
        << copied.error();
}

TEST_F(WindowsSystem, OpeningSomethingThatDoesNotExistGivesTheSystemsText) {
    const std::string missing = path_to_utf8(temp.path() / "no such file.txt");
    const Result<void> opened = platform.url_opener->open_url(missing);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), system_error_text(ERROR_FILE_NOT_FOUND));
}

// Each test has names of its own: the suites run in parallel against one Credential Manager.
class WindowsSecrets : public WindowsSystem {
  protected:
    ~WindowsSecrets() override {
        for (const char* name : {"round_trip", "round_trip_other", "account_key"}) {
            (void)secrets.write_secret(name, "");
        }
    }

    SecretStore& secrets = *platform.secrets;
};

TEST_F(WindowsSecrets, RoundTripOverwriteAndDelete) {
    EXPECT_EQ(secrets.read_secret("round_trip").value(), "");  // none stored yet

    ASSERT_TRUE(secrets.write_secret("round_trip", "1234 5678 9012 3456").ok());
    EXPECT_EQ(secrets.read_secret("round_trip").value(), "1234 5678 9012 3456");
    ASSERT_TRUE(secrets.write_secret("round_trip", "ключ ’ 9999").ok());
    EXPECT_EQ(secrets.read_secret("round_trip").value(), "ключ ’ 9999");
    ASSERT_TRUE(secrets.write_secret("round_trip_other", "second").ok());

    ASSERT_TRUE(secrets.write_secret("round_trip", "").ok());
    EXPECT_EQ(secrets.read_secret("round_trip").value(), "");
    EXPECT_EQ(secrets.read_secret("round_trip_other").value(), "second");  // deleting is per name
    EXPECT_TRUE(secrets.write_secret("round_trip", "").ok());  // deleting nothing is fine
}

TEST_F(WindowsSecrets, KeptAsAGenericCredentialOfThisComputerOnly) {
    ASSERT_TRUE(secrets.write_secret("account_key", "1234 5678 9012 3456").ok());
    PCREDENTIALW credential = nullptr;
    ASSERT_TRUE(CredReadW(L"com.halvorn.corvane/account_key", CRED_TYPE_GENERIC, 0, &credential));
    EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                          credential->CredentialBlobSize),
              "1234 5678 9012 3456");
    CredFree(credential);
}

TEST_F(WindowsSecrets, UnnamedSecretIsRefused) {
    EXPECT_FALSE(secrets.write_secret("", "value").ok());
    EXPECT_FALSE(secrets.read_secret("").ok());
}

// The engine's control line through Winsock: a reply read back from a listener that answers one
// request, a fresh free port, a refusal where nothing listens, and the random source.
TEST_F(WindowsSystem, TheControlLineClientReadsARepliedRequestAndAFreePortRefuses) {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    std::string request;
    std::thread server([&] {
        const SOCKET peer = accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = recv(peer, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"delay\": 42}";
        send(peer, reply.data(), static_cast<int>(reply.size()), 0);
        closesocket(peer);
    });
    const Result<HttpReply> reply = platform.loopback_http->get(
        port, "/proxies/p/delay?url=x", {{"Authorization", "Bearer s"}}, std::chrono::seconds(5));
    server.join();
    closesocket(listener);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().status, 200);
    EXPECT_EQ(reply.value().body, "{\"delay\": 42}");
    EXPECT_EQ(request.rfind("GET /proxies/p/delay?url=x HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer s\r\n"), std::string::npos) << request;

    const Result<std::uint16_t> free = platform.loopback_http->free_port();
    ASSERT_TRUE(free.ok()) << free.error();
    EXPECT_FALSE(platform.loopback_http->get(free.value(), "/", {}, std::chrono::seconds(2)).ok());

    const Result<std::string> random = secure_random_bytes(32);
    ASSERT_TRUE(random.ok()) << random.error();
    EXPECT_EQ(random.value().size(), 32u);
    EXPECT_NE(random.value(), secure_random_bytes(32).value());
    WSACleanup();
}

TEST_F(WindowsSystem, FoldersAndEngineNames) {
    const char* app_data = std::getenv("APPDATA");
    ASSERT_NE(app_data, nullptr);
    EXPECT_EQ(platform.folders->roaming_app_data().value(), fs::path(app_data));
    const char* local_app_data = std::getenv("LOCALAPPDATA");
    ASSERT_NE(local_app_data, nullptr);
    EXPECT_EQ(platform.folders->local_app_data().value(), fs::path(local_app_data));
    EXPECT_NE(platform.folders->local_app_data().value(), fs::path(app_data));

    const fs::path exe_dir = platform.folders->executable_dir().value();
    EXPECT_TRUE(fs::exists(exe_dir / "windows_system_tests.exe")) << exe_dir;
    EXPECT_EQ(platform.folders->resource_dir().value(), exe_dir);

    EXPECT_EQ(platform.engine_names.with_triple, "sing-box-x86_64-pc-windows-msvc.exe");
    EXPECT_EQ(platform.engine_names.plain, "sing-box.exe");
}

// The instance lock is a mutex in the session's namespace that only this user may open: a
// second taker in the session finds it held, and a name someone else made first, closed to us,
// is a clear error rather than "another instance runs".
TEST(WindowsInstanceLock, OneHolderAndAClearErrorForANameThatIsNotOurs) {
    const std::string name = "corvane-test-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(take_instance_lock({}, name).value(), InstanceLock::Taken);
    EXPECT_EQ(take_instance_lock({}, name).value(), InstanceLock::Taken);  // held by us already
    HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE, to_wide("Local\\" + name).c_str());
    EXPECT_NE(held, nullptr) << "not in the session's namespace";
    if (held != nullptr)
        CloseHandle(held);

    const std::string elsewhere = name + "-elsewhere";
    HANDLE other = CreateMutexW(nullptr, FALSE, to_wide("Local\\" + elsewhere).c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(take_instance_lock({}, elsewhere).value(), InstanceLock::HeldElsewhere);
    CloseHandle(other);

    const std::string squatted = name + "-squatted";
    PSECURITY_DESCRIPTOR nobody = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1,
                                                                     &nobody, nullptr));
    SECURITY_ATTRIBUTES closed{sizeof(closed), nobody, FALSE};
    HANDLE squatter = CreateMutexW(&closed, FALSE, to_wide("Local\\" + squatted).c_str());
    LocalFree(nobody);
    ASSERT_NE(squatter, nullptr);
    const Result<InstanceLock> taken = take_instance_lock({}, squatted);
    EXPECT_FALSE(taken.ok() && taken.value() == InstanceLock::Taken);
    CloseHandle(squatter);
}

}  // namespace
}  // namespace corvane
