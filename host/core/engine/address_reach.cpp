/*
 * Judges addresses from their text alone, with no lookup and no shared state. Both public
 * functions try strict IPv4 parsing before anything looser, except that a bracketed URL host goes
 * straight to the IPv6 parser. The parsers return bytes in network order, so the range checks can
 * compare leading bytes. A URL host that is no literal address falls through to the name rules,
 * which expect the lower-case text that the URL check prepares.
 */
#include "core/engine/address_reach.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Changes ASCII letters only, independent of locale; the scheme test and name_public compare
// against lower-case text.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (part < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps the value at 999 or less; a fourth digit stays unread
        // and fails the test for a dot or for the end.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.')
                return std::nullopt;
            ++i;
        }
    }
    if (i != text.size())
        return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Groups are collected in written order while gap remembers how many stood before "::", with -1
// for none; the zeros are put in only at the end. Empty text fails because it has neither a gap
// nor eight groups.
std::optional<Bytes> parse_ipv6(std::string_view text) {
    // A zone ("%eth0") names an interface of this machine's, never a public address; the
    // address before it still counts for loopback.
    if (const std::size_t zone = text.find('%'); zone != std::string_view::npos)
        text = text.substr(0, zone);
    std::array<std::uint16_t, 8> groups{};
    int count = 0;
    int gap = -1;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        gap = 0;
        i = 2;
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }
    while (i < text.size()) {
        if (count == 8)
            return std::nullopt;
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 4)
            value = value * 16 + static_cast<unsigned>(hex_value(text[i++]));
        if (i < text.size() && text[i] == '.') {
            // An IPv4 tail takes the last two groups.
            const auto v4 = parse_ipv4(text.substr(start));
            if (!v4 || count > 6)
                return std::nullopt;
            groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            i = text.size();
            break;
        }
        // An empty group, such as the third colon in ":::".
        if (i == start)
            return std::nullopt;
        groups[count++] = static_cast<std::uint16_t>(value);
        if (i == text.size())
            break;
        if (text[i] != ':')
            return std::nullopt;
        ++i;
        // A second colon marks the gap, allowed once. Text may end after "::" but not after a
        // single colon, so "1::" passes and "1:" does not.
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0)
                return std::nullopt;
            gap = count;
            ++i;
        } else if (i == text.size()) {
            return std::nullopt;
        }
    }
    std::array<std::uint16_t, 8> full{};
    if (gap >= 0) {
        if (count == 8)
            return std::nullopt;
        // For "2001:db8::1" count is 3 and gap is 2: the first two groups stay in front, the one
        // after the gap moves to full[7], and the rest remain zero.
        for (int k = 0; k < gap; ++k) full[k] = groups[k];
        const int tail = count - gap;
        for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
    } else {
        if (count != 8)
            return std::nullopt;
        full = groups;
    }
    Bytes out{};
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
    }
    return out;
}

bool ipv4_public(const std::array<std::uint8_t, 4>& a) {
    const unsigned b0 = a[0], b1 = a[1];
    // From 224 up lie multicast, the reserved block and broadcast.
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224)
        return false;
    if (b0 == 100 && (b1 & 0xC0) == 64)  // 100.64.0.0/10, shared
        return false;
    if (b0 == 169 && b1 == 254)
        return false;
    if (b0 == 172 && (b1 & 0xF0) == 16)
        return false;
    if (b0 == 192 && b1 == 168)
        return false;
    if (b0 == 192 && b1 == 0 && (a[2] == 0 || a[2] == 2))  // protocol assignments, documentation
        return false;
    if (b0 == 198 && (b1 == 18 || b1 == 19))  // benchmarking
        return false;
    if ((b0 == 198 && b1 == 51 && a[2] == 100) || (b0 == 203 && b1 == 0 && a[2] == 113))
        return false;
    return true;
}

bool ipv6_public(const Bytes& a) {
    bool mapped = true;
    for (int k = 0; k < 10; ++k) mapped = mapped && a[k] == 0;
    if (mapped && a[10] == 0xFF && a[11] == 0xFF)
        return ipv4_public({a[12], a[13], a[14], a[15]});
    // Global unicast only: 2000::/3, less documentation (2001:db8::/32) and the ranges that carry
    // IPv4 inside (6to4 2002::/16 and Teredo 2001::/32), which may point anywhere.
    if ((a[0] & 0xE0) != 0x20)
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)
        return false;
    if (a[0] == 0x20 && a[1] == 0x02)
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0)
        return false;
    return true;
}

bool name_public(std::string_view host) {
    if (host.empty() || host.size() > 253 || host == ".")
        return false;
    // Drops the root dot so that "localhost." meets the same list as "localhost". A second
    // trailing dot leaves an empty last label, refused below.
    if (host.back() == '.')
        host.remove_suffix(1);
    for (const std::string_view local :
         {"localhost", ".localhost", ".local", ".internal", ".lan", ".home.arpa", ".arpa"}) {
        // Only entries with a leading dot match as suffixes; plain "localhost" must be the whole
        // name.
        if (host == local || (local.front() == '.' && ends_with(host, local)))
            return false;
    }
    bool letter_in_last = false;
    const std::size_t last_dot = host.rfind('.');
    const std::string_view last =
        last_dot == std::string_view::npos ? host : host.substr(last_dot + 1);
    for (const char c : last) letter_in_last = letter_in_last || (c >= 'a' && c <= 'z');
    // One label only, or a last label of digits or "0x…": some resolvers read those as numbers.
    if (last_dot == std::string_view::npos || !letter_in_last || last.starts_with("0x"))
        return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

bool is_loopback_address(std::string_view text) {
    if (const auto v4 = parse_ipv4(text))
        return (*v4)[0] == 127;
    const auto v6 = parse_ipv6(text);
    if (!v6)
        return false;
    bool zero = true;
    for (int k = 0; k < 10; ++k) zero = zero && (*v6)[k] == 0;
    if (zero && (*v6)[10] == 0xFF && (*v6)[11] == 0xFF)
        return (*v6)[12] == 127;
    // zero still covers the first ten bytes, so together with these five only ::1 passes.
    for (int k = 10; k < 15; ++k) zero = zero && (*v6)[k] == 0;
    return zero && (*v6)[15] == 1;
}

bool is_public_https_url(std::string_view url) {
    const std::string text = lower(url);
    constexpr std::string_view kScheme = "https://";
    if (!std::string_view(text).starts_with(kScheme))
        return false;
    std::string_view rest = std::string_view(text).substr(kScheme.size());
    // With no delimiter end is npos and the whole rest is the authority.
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Text before "@" is user information, and some parsers read a backslash as a slash; either
    // could make another reader see a different host.
    if (authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos)
        return false;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(":"))
            return false;
        const std::string_view inside = host.substr(1, close - 1);
        // Must come before parse_ipv6, which drops a zone silently.
        if (inside.find('%') != std::string_view::npos)
            return false;
        const auto v6 = parse_ipv6(inside);
        return v6 && ipv6_public(*v6);
    }
    // IPv6 without brackets is cut at its first colon too, leaving an empty host or a single
    // label, which name_public refuses.
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos)
        host = host.substr(0, colon);
    if (const auto v4 = parse_ipv4(host))
        return ipv4_public(*v4);
    return name_public(host);
}

}  // namespace corvane
