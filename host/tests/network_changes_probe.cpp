// Listens for network changes with this machine's own layer and prints one line per change, for
// a test that runs it in a network namespace of its own (unshare -n) and changes that namespace's
// links and routes from outside (nsenter).

#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

int main() {
    std::unique_ptr<corvane::NetworkChanges> changes = corvane::make_network_changes();
    const corvane::Result<void> started = changes->start(
        [](corvane::SystemChange) { std::printf("changed\n"), std::fflush(stdout); });
    if (!started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Ends with the test, which closes the standard input.
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
