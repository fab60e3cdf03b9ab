/*
 * Answers request paths from a table of compressed entries. A path is trimmed and decoded, tried
 * under several keys in turn, and the entry found is decompressed and labelled with a content type
 * taken from its own key. Nothing is cached: each request searches the table from its start and
 * decompresses the entry anew.
 */
#include "core/desktop/packed_assets.h"

#include <algorithm>
#include <optional>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "base/utf8.h"

namespace corvane {
namespace {

// Gives -1 for a character that is no hex digit; percent_decode() then leaves the percent sign as
// it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const PackedAsset* find_asset(PackedTable table, std::string_view key) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const PackedAsset& asset) { return asset.key == key; });
    return it == table.end() ? nullptr : &*it;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" becomes "A". A "%" without two characters after it, or followed by others as in
        // "%zz", is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Checked only once all bytes are together, because one character may span several escapes:
    // "%D0%9F" is a single letter.
    return to_valid_utf8(bytes);
}

std::string content_type_for(std::string_view key) {
    if (ends_with(key, ".html"))
        return "text/html";
    if (ends_with(key, ".js"))
        return "text/javascript";
    if (ends_with(key, ".css"))
        return "text/css";
    if (ends_with(key, ".png"))
        return "image/png";
    if (ends_with(key, ".svg"))
        return "image/svg+xml";
    if (ends_with(key, ".ico"))
        return "image/x-icon";
    if (ends_with(key, ".json"))
        return "application/json";
    return "application/octet-stream";
}

Result<ServedAsset> serve_asset(PackedTable table, std::string_view request_path) {
    // Done before decoding, so only a literal slash is dropped: "/about/" becomes "/about", while
    // a final "%2F" stays and decodes to a slash.
    if (!request_path.empty() && request_path.back() == '/') {
        request_path.remove_suffix(1);
    }
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const PackedAsset* found = nullptr;
    // "/about" is tried as "/about", "/about.html", "/about/index.html" and then "/index.html", so
    // a lookup fails only when the table has no entry document.
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                   std::string("/index.html")}) {
        if ((found = find_asset(table, key)) != nullptr)
            break;
    }
    if (found == nullptr) {
        return fail(kAssetNotFound);
    }
    Result<std::string> body = brotli_decompress(found->compressed, found->size);
    if (!body.ok()) {
        return fail(body.error());
    }
    // The type follows the entry, not the request: "/about" answered by "/about.html" is served as
    // text/html.
    return ServedAsset{std::string(found->key), content_type_for(found->key),
                       std::move(body).value()};
}

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t size) {
    std::string out(size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written. Anything but the size
    // recorded in the table counts as corrupt, even if the stream itself decoded.
    std::size_t decoded_size = size;
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != size) {
        return fail("corrupt packed asset");
    }
    return out;
}

std::string brotli_compress(std::string_view data) {
    std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), 16), '\0');
    std::size_t encoded_size = out.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                          &encoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(encoded_size);
    return out;
}

}  // namespace corvane
