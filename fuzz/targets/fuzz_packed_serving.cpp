// Serving the packed front end: for any request path, the entry that answers is the one the rules
// name (trailing "/" dropped, percent-decoding, the root for the entry document, then ".html",
// then "/index.html", and last the entry document), with its own bytes and type. The reference
// decodes and chooses on its own.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/desktop/packed_assets.h"
#include "reference_utf8.h"

namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

// The key "/a%20b.txt" holds a real percent sign, so "/a%2520b.txt" reaches it, while "/a%20b.txt"
// decodes to "/a b.txt" and gets the entry document.
const std::map<std::string, std::string>& files() {
    static const std::map<std::string, std::string> kFiles = {
        {"/index.html", "<!doctype html>entry"},
        {"/about.html", "about"},
        {"/docs/index.html", "docs"},
        {"/assets/app-1a2b.js", "console.log(1)"},
        {"/assets/style.css", "body{}"},
        {"/logo.svg", "<svg/>"},
        {"/data.json", "{}"},
        {"/Ключ файл.png", "png"},
        {"/a%20b.txt", "literal percent"},
    };
    return kFiles;
}

// The assets are built from pointers into the strings of `compressed`, so those strings must stay
// in place as long as the assets are used.
struct Table {
    std::vector<std::string> compressed;
    std::vector<corvane::PackedAsset> assets;
};

const Table& table() {
    static const Table kTable = [] {
        Table t;
        // Compress everything before taking a pointer: a growing vector may move its strings, and
        // a short string's bytes move with it.
        for (const auto& [key, body] : files())
            t.compressed.push_back(corvane::brotli_compress(body));
        // Both loops walk the same sorted map, so position i pairs each key with its own
        // compressed body.
        std::size_t i = 0;
        for (const auto& [key, body] : files()) {
            const std::string& bytes = t.compressed[i++];
            t.assets.push_back(
                {key,
                 {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                 body.size()});
        }
        return t;
    }();
    return kTable;
}

int hex(char c) {
    const std::string digits = "0123456789abcdef";
    const std::size_t at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// One pass, so "%2541" gives "%41" and not "A". A cut or malformed escape such as "%4" stays as
// text.
std::string reference_decode(std::string_view text) {
    std::string bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 3;
        } else {
            bytes.push_back(text[i++]);
        }
    }
    // Repair waits for all the bytes, because one UTF-8 character may be spread over several
    // escapes.
    return reference::repaired(bytes);
}

std::string reference_key(std::string_view request) {
    // Just one slash goes, and before decoding, so a final "%2F" is not dropped here. "/docs/"
    // becomes "docs" and matches at the third candidate, "/docs/index.html".
    if (request.ends_with('/'))
        request.remove_suffix(1);
    std::string path = reference_decode(request);
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
        if (files().count(key))
            return key;
    }
    return "/index.html";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const auto served = corvane::serve_asset(table().assets, request);
    require(served.ok());
    const std::string key = reference_key(request);
    require(served.value().key == key);
    require(served.value().body == files().at(key));
    require(served.value().content_type == corvane::content_type_for(key));
    // Compared directly too, since two different wrong paths would both end at the entry document
    // and look alike above.
    require(corvane::percent_decode(request) == reference_decode(request));
    return 0;
}
