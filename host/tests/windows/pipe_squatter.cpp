// A stranger that takes the engine service's pipe name before the service does: it serves
// the name given as its argument (with the system's default access) until it is ended. The next
// instance is made before the last one closes, so the name is never free for a moment.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

HANDLE make_instance(const wchar_t* name) {
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    HANDLE pipe = make_instance(argv[1]);
    while (pipe != INVALID_HANDLE_VALUE) {
        const bool connected =
            ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        const HANDLE next = make_instance(argv[1]);
        if (connected) {
            // Whatever a client sends would be the squatter's to read.
            char buffer[256];
            DWORD got = 0;
            while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            }
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = next;
    }
    return 1;
}
