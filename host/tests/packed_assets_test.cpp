// Serving the packed front end, with a table packed from a small fixture at build time.

#include "core/desktop/packed_assets.h"

#include <gtest/gtest.h>

#include <set>

#include "test_support.h"

namespace corvane {

// Runs serve_asset, percent_decode and the Brotli pair, and compares what they return with fixture
// files read from disk and with literal values. The table comes from fixture_assets, declared
// ahead of the anonymous namespace because it needs external linkage to be linked in. Serving
// walks the path rules case by case, and the later tests look at the table's storage, at a table
// without its entry document, and at the decoders alone.
PackedTable fixture_assets();

namespace {

std::string fixture(const char* relative) {
    return testing_support::read_file(std::string(CORVANE_FIXTURES) + "/dist/" + relative);
}

// `expected_key` does double duty: it is the key the answer must carry and, without its leading
// slash, the fixture file whose bytes the body must equal. `name` becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct ServeCase {
    const char* name;
    const char* path;
    const char* expected_key;
    const char* content_type;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ServeCase& c, std::ostream* os) {
    *os << c.name;
}

class Serving : public testing::TestWithParam<ServeCase> {};

TEST_P(Serving, AnswersTheEntryTheRulesPick) {
    const Result<ServedAsset> served = serve_asset(fixture_assets(), GetParam().path);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served.value().key, GetParam().expected_key);
    EXPECT_EQ(served.value().content_type, GetParam().content_type);
    // The + 1 drops the key's slash: "/about" is answered by "/about.html" and compared with
    // dist/about.html, uncompressed.
    EXPECT_EQ(served.value().body, fixture(GetParam().expected_key + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Serving,
    testing::Values(
        ServeCase{"root", "/", "/index.html", "text/html"},
        ServeCase{"empty", "", "/index.html", "text/html"},
        ServeCase{"index_html", "/index.html", "/index.html", "text/html"},
        ServeCase{"index", "/index", "/index.html", "text/html"},
        ServeCase{"unknown_page", "/no-such-page", "/index.html", "text/html"},
        ServeCase{"assets_slash", "/assets/", "/index.html", "text/html"},
        ServeCase{"html_suffix", "/about", "/about.html", "text/html"},
        ServeCase{"folder_index", "/guide/", "/guide/index.html", "text/html"},
        ServeCase{"script", "/assets/app-1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
        ServeCase{"stylesheet", "/assets/app-1a2b.css", "/assets/app-1a2b.css", "text/css"},
        ServeCase{"logo", "/logo.png", "/logo.png", "image/png"},
        ServeCase{"logo_twin", "/logo.real.png", "/logo.real.png", "image/png"},
        ServeCase{"encoded_dot", "/logo%2Epng", "/logo.png", "image/png"},
        ServeCase{"encoded_lowercase", "/logo%2epng", "/logo.png", "image/png"},
        ServeCase{"bad_escape_kept", "/logo%2", "/index.html", "text/html"},
        ServeCase{"invalid_utf8", "/%FF%FE", "/index.html", "text/html"}),
    [](const testing::TestParamInfo<ServeCase>& info) { return info.param.name; });

TEST(PackedTable, IdenticalFilesAreStoredOnce) {
    const PackedTable table = fixture_assets();
    std::set<const unsigned char*> blobs;
    const unsigned char* logo = nullptr;
    const unsigned char* twin = nullptr;
    for (const PackedAsset& asset : table) {
        // Addresses are collected, not contents: two entries count as one blob only when they
        // point at the same bytes.
        blobs.insert(asset.compressed.data());
        if (asset.key == "/logo.png")
            logo = asset.compressed.data();
        if (asset.key == "/logo.real.png")
            twin = asset.compressed.data();
    }
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo, twin);
    // Exactly one pair in the fixture is identical, so another duplicate file there would break
    // this count.
    EXPECT_EQ(blobs.size(), table.size() - 1);
}

TEST(PackedTable, NothingAnswersWithoutAnEntryDocument) {
    const PackedTable table = fixture_assets();
    std::vector<PackedAsset> without_entry;
    for (const PackedAsset& asset : table) {
        if (asset.key != "/index.html")
            without_entry.push_back(asset);
    }
    EXPECT_EQ(serve_asset(without_entry, "/missing").error(), "not found");
    // "/about" still finds "/about.html" by its suffix; only paths that fall back to the entry
    // document fail.
    EXPECT_TRUE(serve_asset(without_entry, "/about").ok());
}

TEST(PercentDecoding, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(percent_decode("/%D0%BA%20x"), "/к x");
    // The literal is split because `a` is a hex digit and would otherwise be read as part of \xBD.
    EXPECT_EQ(percent_decode("/%FFa"),
              "/\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(Brotli, RoundTripsAndRefusesCorruptData) {
    for (const std::string& data : {std::string(), std::string(100000, 'x'), fixture("logo.png")}) {
        const std::string packed = brotli_compress(data);
        const auto bytes = reinterpret_cast<const unsigned char*>(packed.data());
        EXPECT_EQ(brotli_decompress({bytes, packed.size()}, data.size()).value(), data);
    }
    const std::string packed = brotli_compress("some text");
    const auto bytes = reinterpret_cast<const unsigned char*>(packed.data());
    // 9 is the full length of "some text", so only the two missing bytes can cause the refusal;
    // below, the data is whole and the size of 4 is too small.
    EXPECT_FALSE(brotli_decompress({bytes, packed.size() - 2}, 9).ok());
    EXPECT_FALSE(brotli_decompress({bytes, packed.size()}, 4).ok());
}

}  // namespace
}  // namespace corvane
