#pragma once
// Where an address in an engine configuration reaches: only this machine (loopback), or the
// public network. Literal addresses are read as the engine reads them (dotted IPv4 without
// leading zeros, IPv6 with "::"); names are judged by their form, not looked up.

#include <string_view>

namespace corvane {

// 127.0.0.0/8 or ::1 (also as ::ffff:127.x.x.x).
bool is_loopback_address(std::string_view text);

// An https URL whose host is a name on the public network or a public unicast address: no
// loopback, private, link-local, shared, multicast or reserved address, no "localhost" or
// local-only name, no user part, no number that a resolver might read as an address.
bool is_public_https_url(std::string_view url);

}  // namespace corvane
