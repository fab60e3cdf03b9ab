#pragma once
// The front end's files, Brotli-compressed into the executable, and the rules for serving them
// under the application's own origin.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

struct PackedAsset {
    std::string_view key;  // the file's path below the build output, with a leading "/"
    std::span<const unsigned char> compressed;
    std::size_t size;  // decompressed
};

using PackedTable = std::span<const PackedAsset>;

struct ServedAsset {
    std::string key;  // the entry that answered, after the fallbacks
    std::string content_type;
    std::string body;
};

inline constexpr const char* kAssetNotFound = "not found";

// Answers a request path (as it stands in the URL, percent-encoded): a trailing "/" is dropped,
// the path decoded, the root taken for the entry document; an absent key is tried with ".html",
// then "/index.html", and last the entry document itself, so unknown paths get the page.
Result<ServedAsset> serve_asset(PackedTable table, std::string_view request_path);

// Percent-decodes; sequences that decode to no valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

std::string content_type_for(std::string_view key);

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t size);
std::string brotli_compress(std::string_view data);

}  // namespace corvane
