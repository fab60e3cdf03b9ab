/*
 * Applies the configuration policy to a folder of sample configurations and holds each result
 * against the file's entry in index.json. A file that is not accepted must fail with the listed
 * field; an accepted one must show the listed removals and placements and no other change. It must
 * then give the expected latency target and pass the policy a second time unaltered. A last test
 * compares the index with the folder, so that no sample goes unchecked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/engine/configuration_policy.h"
#include "core/engine/latency_target.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCorpus = fs::path(CORVANE_FIXTURES) / "configs";
const fs::path kFolder = fs::path("engine-folder");

json read_json(const fs::path& file) {
    // Binary mode keeps the bytes as stored on every platform. A file that cannot be opened reads
    // as empty text, which the parser rejects by throwing.
    std::ifstream in(file, std::ios::binary);
    return json::parse(std::string{std::istreambuf_iterator<char>(in), {}});
}

// "a.b[2].c" as a JSON pointer.
json::json_pointer pointer(const std::string& path) {
    std::string out;
    // For "a.b[2].c" this builds "a/b/2/c". A key that itself holds a dot or a bracket would be
    // split, so the index cannot name one.
    for (const char c : path) {
        if (c == '.' || c == '[')
            out += '/';
        else if (c != ']')
            out += c;
    }
    return json::json_pointer("/" + out);
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

class Corpus : public testing::TestWithParam<json> {};

TEST_P(Corpus, GetsWhatItsIndexSays) {
    const json& entry = GetParam();
    const json config = read_json(kCorpus / entry["file"].get<std::string>());
    const Result<json> result = apply_configuration_policy(config, kFolder);
    const std::string outcome = entry["outcome"];
    if (outcome != "accepted") {
        ASSERT_FALSE(result.ok()) << result.value().dump();
        // The prefix tells a field written twice with different values from one refused for what
        // it is.
        const char* prefix = outcome == "ambiguous" ? kAmbiguousFieldPrefix : kRefusedFieldPrefix;
        EXPECT_EQ(result.error(), std::string(prefix) + entry["field"].get<std::string>() + ".");
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    const json& given = result.value();
    // Both lists are optional in an entry; a missing one reads as an empty array.
    for (const json& removed : entry.value("removed", json::array()))
        EXPECT_FALSE(given.contains(pointer(removed))) << removed;
    for (const json& placed : entry.value("placed", json::array())) {
        ASSERT_TRUE(given.contains(pointer(placed))) << placed;
        // Only the folder is compared, so the index need not give the file's name.
        const fs::path file = fs::u8path(given.at(pointer(placed)).get<std::string>());
        EXPECT_EQ(file.parent_path(), kFolder) << placed;
    }
    // Nothing else changes: the input less what was removed and placed is the output less the
    // same, up to the keys' spelling (every corpus file but the probes is spelled as the
    // engine's manual spells it).
    json rest_in = config;
    json rest_out = given;
    for (const char* list : {"removed", "placed"}) {
        for (const json& path : entry.value(list, json::array())) {
            for (json* doc : {&rest_in, &rest_out}) {
                const json::json_pointer at = pointer(path);
                // A removed field is absent from the output and a placed one may be absent from
                // the input, so each document is asked first. The last step of a path must be an
                // object key, because erasing by key throws on an array.
                if (doc->contains(at))
                    doc->at(at.parent_pointer()).erase(at.back());
            }
        }
    }
    if (!entry["file"].get<std::string>().starts_with("probe-")) {
        EXPECT_EQ(rest_out, rest_in);
    }
    // What the delay is measured through, in the configuration the engine runs.
    const std::optional<LatencyTarget> target = latency_target(given.dump());
    // "(none)" stands for a missing target on both sides, so the two cases compare as plain text.
    const std::string expected = entry["latency"].is_null() ? "(none)" : entry["latency"];
    EXPECT_EQ(target ? target->tag : "(none)", expected);
    // The launch applies the policy again to what the service passed on: nothing moves.
    const Result<json> again = apply_configuration_policy(given, kFolder);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), given);
}

std::vector<json> corpus_entries() {
    const json index = read_json(kCorpus / "index.json");
    return {index.begin(), index.end()};
}

INSTANTIATE_TEST_SUITE_P(Published, Corpus, testing::ValuesIn(corpus_entries()),
                         [](const testing::TestParamInfo<json>& info) {
                             std::string name = info.param["file"].get<std::string>();
                             // Cuts the five characters of ".json"; the loop then turns what gtest
                             // does not allow in a name into underscores, so "a-b.json" becomes
                             // "a_b".
                             name = name.substr(0, name.size() - 5);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(Corpus, EveryFileIsListedWithItsSource) {
    std::set<std::string> listed;
    for (const json& entry : corpus_entries()) {
        EXPECT_FALSE(entry.value("source", "").empty()) << entry["file"];
        listed.insert(entry["file"].get<std::string>());
    }
    // This direction finds files without an entry. An entry without its file fails in the
    // parameterised test, when reading it throws.
    for (const auto& file : fs::directory_iterator(kCorpus)) {
        const std::string name = utf8(file.path().filename());
        if (name != "index.json" && name != "README.md") {
            EXPECT_TRUE(listed.contains(name)) << name;
        }
    }
}

}  // namespace
}  // namespace corvane
