/*
 * Puts the traffic block in place by feeding generated rule text to nft, and lifts it the same
 * way. Both go through one helper that starts nft on three pipes, moves input and output together,
 * and hands back the exit status with both texts. Blocking takes two runs: the first loads the
 * table, the second lists it as JSON, so success is reported only when the listing passes the
 * check against the policy. Only nft's path is kept between calls; the table itself lives in the
 * kernel.
 */
#include "service/linux/nft_firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/linux/engine_launcher.h"
#include "service/nft_ruleset.h"

namespace corvane {
namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The block lets the engine through by this uid, so a missing account is an error. getpwnam_r
// returns 0 with a null result for an unknown name, hence both tests.
Result<unsigned> engine_uid() {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwnam_r(kEngineUser, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return fail(std::string(kBlockFailedPrefix) + "нет пользователя " + kEngineUser + ".");
    }
    return static_cast<unsigned>(found->pw_uid);
}

}  // namespace

NftFirewall::NftFirewall(std::filesystem::path nft) : nft_(std::move(nft)) {}

Result<NftFirewall::Run> NftFirewall::run(const std::vector<std::string>& args,
                                          const std::string& input) {
    // Close-on-exec keeps these ends out of other programs; the dup2 actions below give nft copies
    // on 0, 1 and 2 without that flag.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return fail(system_text(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        close(in[0]), close(in[1]);
        return fail(system_text(e));
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return fail(system_text(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_text{nft_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not change before the spawn.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, nft_.c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    // While this process still held out[1] or err[1], the reads below would never see the end of
    // the output.
    close(in[0]), close(out[1]), close(err[1]);
    if (spawned != 0) {
        close(in[1]), close(out[0]), close(err[0]);
        return fail(nft_.string() + ": " + system_text(spawned));
    }
    // Input and both outputs at once, so that neither side waits on a full pipe.
    Run result;
    std::size_t written = 0;
    // With nothing to send, nft gets end of input at once, and poll ignores an entry whose
    // descriptor is -1.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_outputs;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = (fds[2].revents & POLLOUT)
                                  ? write(fds[2].fd, input.data() + written, input.size() - written)
                                  : -1;
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR)
                continue;
            // Closing tells nft the text is complete. A failed write ends here too: if nft quit
            // early it is an error and not a fatal signal, because main ignores SIGPIPE.
            if (n <= 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    // Still open only when poll itself failed; closed before the wait so that nft cannot block on
    // a pipe nobody serves.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal becomes -1, which the callers' test for nonzero takes as a failure.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Result<void> NftFirewall::block(const BlockPolicy& policy) {
    const Result<unsigned> uid = engine_uid();
    if (!uid.ok())
        return fail(uid.error());
    const std::string ruleset = nft_block_ruleset(policy, uid.value());
    if (ruleset.empty())
        return fail(kBadTunnelName);
    const Result<Run> applied = run({"-f", "-"}, ruleset);
    if (!applied.ok())
        return fail(std::string(kBlockFailedPrefix) + applied.error());
    if (applied.value().status != 0)
        return fail(std::string(kBlockFailedPrefix) + trimmed(applied.value().err));
    // The table is loaded by now, and an error return from here on leaves it loaded.
    const Result<Run> listed = run({"-j", "list", "table", "inet", kNftTable}, {});
    if (!listed.ok())
        return fail(std::string(kBlockFailedPrefix) + listed.error());
    if (listed.value().status != 0)
        return fail(std::string(kBlockFailedPrefix) + trimmed(listed.value().err));
    // Parsing without exceptions turns broken JSON into a discarded value, which the check refuses
    // because it is not an object.
    return check_nft_listing(nlohmann::json::parse(listed.value().out, nullptr, false), policy);
}

Result<void> NftFirewall::unblock() {
    const Result<Run> removed = run({"-f", "-"}, nft_unblock_ruleset());
    if (!removed.ok())
        return fail(std::string(kUnblockFailedPrefix) + removed.error());
    if (removed.value().status != 0)
        return fail(std::string(kUnblockFailedPrefix) + trimmed(removed.value().err));
    return {};
}

}  // namespace corvane
