#pragma once
// The block outside the tunnel: what the user chose with a start in full mode, and the tunnel's
// interface taken from the configuration the service accepted. Nothing else goes into the rules.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kBlockNeedsTunnel =
    "Блокировка интернета без VPN невозможна: в конфигурации нет туннеля.";
inline constexpr const char* kBadTunnelName =
    "Блокировка интернета без VPN невозможна: недопустимое имя туннеля в конфигурации.";
inline constexpr const char* kBlockFailedPrefix = "Не удалось включить блокировку интернета: ";
inline constexpr const char* kUnblockFailedPrefix = "Не удалось снять блокировку интернета: ";

// The tunnel's name when the configuration leaves it to the engine: the engine would pick a free
// "tunN" otherwise, and the rules must name it before the engine runs.
inline constexpr const char* kDefaultTunnelName = "corvane0";

struct BlockPolicy {
    std::string tunnel;
    // Private ranges, link-local and multicast: printers, shares, the router's own pages.
    bool allow_lan = true;

    bool operator==(const BlockPolicy&) const = default;
};

// A name the kernel would take for an interface, in a strict form that needs no quoting
// anywhere: 1 to 15 of letters, digits, '_', '-' and '.', starting with a letter or digit.
bool valid_interface_name(std::string_view name);

// The tunnel a full-mode configuration brings up: the one `tun` inbound's `interface_name`. When
// it names none, kDefaultTunnelName is written into `config`, so the engine uses the name the
// rules allow. More than one tun inbound, none, or a name that is not valid is refused.
Result<std::string> tunnel_interface(nlohmann::json& config);

// The policy kept in the service's state folder, and read back (nothing when it is not one).
nlohmann::json block_policy_json(const BlockPolicy& policy);
std::optional<BlockPolicy> block_policy_from_json(const nlohmann::json& json);

}  // namespace corvane
