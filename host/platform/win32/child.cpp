#include "platform/win32/child.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

// Closes a handle when it goes out of scope.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle& operator=(OwnedHandle&&) = delete;

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                         ChildStreams streams) {
    if (argv.empty()) {
        return fail(system_error_text(ERROR_INVALID_PARAMETER));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

    // Only the child's end of the pipe may be inherited: a parent end in the child would keep the
    // pipe open after the parent closes it, and the child would never see the end of its input.
    OwnedHandle child_input;
    OwnedHandle parent_input;
    if (streams.pipe_input) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
            return fail(last_error_text());
        }
        child_input.reset(read_end);
        parent_input.reset(write_end);
        if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0)) {
            return fail(last_error_text());
        }
    }
    OwnedHandle null_device;
    if (streams.discard_output) {
        null_device.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (null_device.get() == INVALID_HANDLE_VALUE) {
            return fail(last_error_text());
        }
    }

    // The parent's own streams are handed on as they are; a windowed parent has none, and its
    // child then has none either. They are handed on as inheritable copies, so that the parent's
    // own handles keep their flags.
    std::vector<OwnedHandle> copies;
    const auto parent_stream = [&copies](DWORD which) -> HANDLE {
        const HANDLE own = GetStdHandle(which);
        if (own == nullptr || own == INVALID_HANDLE_VALUE)
            return nullptr;
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            return nullptr;
        }
        copies.emplace_back(copy);
        return copy;
    };
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput =
        streams.pipe_input ? child_input.get() : parent_stream(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput =
        streams.discard_output ? null_device.get() : parent_stream(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError =
        streams.discard_output ? null_device.get() : parent_stream(STD_ERROR_HANDLE);

    // Only the standard streams are inherited: any other inheritable handle the host holds (a
    // pipe of another child, a file) must not stay open for the life of an elevated engine.
    std::vector<HANDLE> inherited;
    for (HANDLE stream : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                          startup.StartupInfo.hStdError}) {
        if (stream != nullptr &&
            std::find(inherited.begin(), inherited.end(), stream) == inherited.end()) {
            inherited.push_back(stream);
        }
    }
    std::vector<char> attribute_storage;
    // A console program started from a windowed program gets a new console, and with it a
    // visible window. CREATE_NO_WINDOW gives it a console without one (its own children, such as
    // clip under cmd, share it); a windowed program ignores the flag.
    DWORD flags = CREATE_NO_WINDOW;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_storage.resize(size);
        startup.lpAttributeList =
            reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) {
            return fail(last_error_text());
        }
        if (!UpdateProcThreadAttribute(startup.lpAttributeList, 0,
                                       PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const std::string error = last_error_text();
            DeleteProcThreadAttributeList(startup.lpAttributeList);
            return fail(error);
        }
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    std::wstring command_line = to_wide(build_windows_command_line(argv));
    PROCESS_INFORMATION info{};
    const BOOL created =
        CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, !inherited.empty(), flags,
                       nullptr, nullptr, &startup.StartupInfo, &info);
    const std::string create_error = created ? std::string() : last_error_text();
    if (startup.lpAttributeList != nullptr)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!created) {
        return fail(create_error);
    }
    CloseHandle(info.hThread);
    return ChildProcess(info.hProcess, parent_input.release());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      input_(std::exchange(other.input_, nullptr)) {}

ChildProcess::~ChildProcess() {
    close_input();
    if (process_ != nullptr)
        CloseHandle(process_);
}

Result<void> ChildProcess::write_input(std::string_view bytes) {
    while (!bytes.empty()) {
        constexpr std::size_t kChunk = 1 << 16;
        const DWORD size = static_cast<DWORD>(bytes.size() < kChunk ? bytes.size() : kChunk);
        DWORD written = 0;
        if (!WriteFile(input_, bytes.data(), size, &written, nullptr)) {
            return fail(last_error_text());
        }
        if (written == 0) {
            return fail(system_error_text(ERROR_WRITE_FAULT));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

void ChildProcess::close_input() {
    if (input_ != nullptr)
        CloseHandle(std::exchange(input_, nullptr));
}

Result<int> ChildProcess::wait() {
    if (WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) {
        return fail(last_error_text());
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process_, &exit_code)) {
        return fail(last_error_text());
    }
    return static_cast<int>(exit_code);
}

}  // namespace corvane
