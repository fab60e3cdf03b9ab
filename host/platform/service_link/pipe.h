#pragma once
// The engine service's named pipe, both ends. The pipe is how an ordinary user's program asks a
// LocalSystem service to start an engine, so each end checks the other before trusting it: the
// service learns who the caller is from the system (never from what the caller says), and the
// program makes sure that the process serving the pipe is the service the service manager runs,
// not one that took the name first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kEnginePipeName = R"(\\.\pipe\com.halvorn.corvane.engine)";

// The pipe's access list: SYSTEM and the administrators full access, users logged on at the
// machine (interactive) read and write, and anyone logged on over the network nothing, even when
// another entry would let them in (the deny entry comes first). "Write" for users is the data
// and attributes alone (0x12018b: FILE_GENERIC_READ, FILE_WRITE_DATA, FILE_WRITE_ATTRIBUTES):
// generic write would include FILE_APPEND_DATA, which on a pipe is the right to create instances
// of it, and with it to answer some of the service's clients.
inline constexpr const wchar_t* kEnginePipeSddl =
    L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;IU)";

inline constexpr const char* kPipeServedByStranger =
    "Канал службы подключения обслуживает не служба Corvane.";
inline constexpr const char* kPipeNameTaken =
    "Канал службы подключения уже создан другим процессом.";

// Who is on the other end of a connection, as the system reports it.
struct PipeCaller {
    std::uint32_t pid = 0;
    // The caller's user as a SID string ("S-1-5-21-…").
    std::string sid;
    // LocalSystem, or a member of the Administrators group whose token holds the group for use
    // (an elevated administrator; a filtered one under UAC does not count).
    bool administrator = false;
    // Logged on at this machine (the token holds INTERACTIVE): the users the pipe's access list
    // lets in besides SYSTEM and the administrators.
    bool interactive = false;
    // When the caller's process began (its creation FILETIME), read as it connected; 0 when the
    // process could not be asked.
    std::uint64_t process_start = 0;
};

// One connected pipe instance. Reading and writing may happen on different threads at once (a
// reader waiting for the next line while a state event is written).
class PipeStream {
  public:
    virtual ~PipeStream() = default;
    // Some bytes, at most `size`; 0 once the other end has closed or after shutdown().
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
    // All of the bytes, or the system's text.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Ends pending and later reads and writes; safe from any thread.
    virtual void shutdown() = 0;
    // The server side: who the client is. The client side: who the server is (pid only).
    virtual Result<PipeCaller> peer() = 0;
};

class PipeServer {
  public:
    // Makes the pipe's first instance. Fails with kPipeNameTaken when some process already serves
    // the name: the service must never share its name with a stranger that would get its clients.
    static Result<std::unique_ptr<PipeServer>> create(const std::string& pipe_name);
    virtual ~PipeServer() = default;
    // Waits for the next client; nothing once cancel() was called. Each call makes the instance
    // the next client will reach before giving the connected one away, so no client is turned
    // away for want of a listening instance.
    virtual Result<std::unique_ptr<PipeStream>> accept() = 0;
    // Makes a waiting and every later accept() return nothing; safe from any thread.
    virtual void cancel() = 0;
};

// Opens the service's pipe and checks, before anything is sent, that the process serving it is
// the running service `service_name` as the service manager reports it. Waits up to `wait` for a
// free instance. Fails with the system's text when there is no pipe or no running service, and
// with kPipeServedByStranger when another process serves the name.
Result<std::unique_ptr<PipeStream>> connect_service_pipe(const std::string& pipe_name,
                                                         const std::string& service_name,
                                                         std::chrono::milliseconds wait);

// The same check against a known process id, for tests and for the service's own self-check.
Result<std::unique_ptr<PipeStream>> connect_pipe_served_by(const std::string& pipe_name,
                                                           std::uint32_t server_pid,
                                                           std::chrono::milliseconds wait);

}  // namespace corvane
