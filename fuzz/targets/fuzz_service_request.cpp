// The engine service's request reader and the configuration check, against properties: any line
// gives a request or a refusal, a request re-encodes to the same request, a refusal is one line of
// the protocol, and the check of a start's configuration finishes with an answer.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/connection/service_protocol.h"
#include "core/engine/configuration_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_request(line);
    if (const auto* refusal = std::get_if<RequestRefusal>(&parsed)) {
        const std::string answer = encode_error(refusal->id, refusal->error);
        const auto back = parse_reply(std::string_view(answer).substr(0, answer.size() - 1));
        if (!back || back->ok || back->id != refusal->id || back->error != refusal->error)
            std::abort();
        return 0;
    }
    const auto& request = std::get<ServiceRequest>(parsed);
    if (request.kind == RequestKind::Start)
        (void)apply_configuration_policy(request.config, "/engine");
    const std::string again = encode_request(request);
    const auto reparsed = parse_request(std::string_view(again).substr(0, again.size() - 1));
    const auto* same = std::get_if<ServiceRequest>(&reparsed);
    if (same == nullptr || same->id != request.id || same->kind != request.kind ||
        same->config.dump() != request.config.dump() || same->after != request.after)
        std::abort();

    // The same bytes as a stream, split at every newline, never hold more than the limit.
    LineReader reader(64);
    reader.feed(line);
    bool too_long = false;
    while (auto piece = reader.next(too_long)) {
        if (piece->size() > 64)
            std::abort();
    }
    return 0;
}
