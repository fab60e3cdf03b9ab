// A stranger that takes the engine service's pipe name before the service does: it serves
// the name given as its argument (with the system's default access) until it is ended.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return 1;
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            // Whatever a client sends would be the squatter's to read.
            char buffer[256];
            DWORD got = 0;
            while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            }
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
}
