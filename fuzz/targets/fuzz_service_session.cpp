// One client's session of the engine service fed any bytes, split at any point: it never crashes,
// and everything it sends back is one reply or event line of the protocol.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/connection/service_protocol.h"
#include "service/engine_service.h"

namespace {

using namespace corvane;

// Refuses every start and stop at once: the fuzzer exercises the session, not an engine.
struct RefusingConnection : Connection {
    void set_listener(Listener) override {}
    void open() override {}
    Result<void> request_start(std::string, Done) override { return fail(kConnectionBusy); }
    void request_stop(Done done) override { done(fail(kConnectionBusy)); }
    void stop_for_exit() override {}
    void shutdown() override {}
    ConnectionState state() const override { return {}; }
    Result<std::filesystem::path> config_dir() override { return fail("none"); }
    Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t>) override {
        return fail("none");
    }
};

struct Anyone : CallerAuthority {
    bool may_control(const Caller&) override { return true; }
};

void check_line(const std::string& line) {
    if (line.empty() || line.back() != '\n' ||
        !parse_reply(std::string_view(line).substr(0, line.size() - 1)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RefusingConnection connection;
    static Anyone authority;
    static EngineService* service = [] {
        auto* made = new EngineService(connection, authority);
        made->open();
        return made;
    }();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    auto session = service->open_session(Caller{1, 1, "1000", false}, check_line);
    if (session->feed(bytes.substr(0, split)))
        session->feed(bytes.substr(split));
    session->close();
    return 0;
}
