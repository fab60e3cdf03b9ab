#pragma once
// A child process started from an argument list through CreateProcessW, with the parent's
// standard streams unless told otherwise. Every program the host starts is a console program
// (PowerShell, taskkill, cmd): each gets CREATE_NO_WINDOW, so that a windowed host does not flash
// a console window at every connect, disconnect and copy.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane {

struct ChildStreams {
    // The child reads from a new pipe that the parent writes to; otherwise it inherits the
    // parent's standard input.
    bool pipe_input = false;
    // The child's standard output and error go to NUL; otherwise they are the parent's.
    bool discard_output = false;
};

class ChildProcess {
  public:
    // argv[0] is looked up as CreateProcessW does: the program's folder, the working folder, the
    // system folders, then PATH, with ".exe" added when it has no extension.
    static Result<ChildProcess> start(const std::vector<std::string>& argv, ChildStreams streams);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Releases the handles without waiting; closing the pipe ends the child's input.
    ~ChildProcess();

    // Writes every byte to the input pipe; a write that takes no bytes is a failure.
    Result<void> write_input(std::string_view bytes);
    void close_input();
    // Waits without a time limit and gives the exit code.
    Result<int> wait();

  private:
    ChildProcess(void* process, void* input) : process_(process), input_(input) {}

    void* process_;
    void* input_;
};

}  // namespace corvane
