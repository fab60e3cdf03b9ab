// instance_probe FOLDER NAME [login]: one launch of the program as far as the single-instance
// rule goes, in a process of its own. Prints "running" once it is the instance and listens (then
// "activated" for each hand-over it receives, until SIGTERM), "handed over" when another took
// over, or "error: TEXT" and exits 1.

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::puts("error: usage: instance_probe FOLDER NAME [login]");
        return 1;
    }
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    corvane::SingleInstance instance(argv[1], argv[2]);
    const bool login = argc > 3 && std::string_view(argv[3]) == "login";
    const corvane::Result<bool> ours = instance.claim(!login, false);
    if (!ours.ok()) {
        std::printf("error: %s\n", ours.error().c_str());
        return 1;
    }
    if (!ours.value()) {
        std::puts("handed over");
        return 0;
    }
    const corvane::Result<void> listening = instance.listen([] {
        std::puts("activated");
        std::fflush(stdout);
    });
    if (!listening.ok()) {
        std::printf("error: %s\n", listening.error().c_str());
        return 1;
    }
    std::puts("running");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
