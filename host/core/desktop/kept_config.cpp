/*
 * Stores one engine configuration per connect choice as a JSON record in a folder, and gives it
 * back while it is recent enough. Keeping and finding derive the same file name from one canonical
 * text of the choice, and a record is accepted only when the text stored inside it matches too.
 * The mutex guards the remembered last choice and is held while a record is written. The folder
 * and the time come from the two callbacks given at construction.
 */
#include "core/desktop/kept_config.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The services are a set: the order they were picked in does not make another configuration.
std::string choice_text(const ConnectChoice& choice) {
    std::vector<std::string> services = choice.services;
    std::sort(services.begin(), services.end());
    // unique drops only equal neighbours, so the sort has to come first: mode "m" with services b,
    // a, b gives "m|a,b,".
    services.erase(std::unique(services.begin(), services.end()), services.end());
    std::string text = choice.mode + "|";
    for (const std::string& id : services) text += id + ",";
    return text;
}

// The file's name comes from a hash, so nothing the page sends ever becomes part of a path.
std::string file_name(const ConnectChoice& choice) {
    // Only the text's bytes go into the hash, so the same choice gives the same name in every run;
    // a later find() depends on that.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : choice_text(choice)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char name[40];
    // Always 16 digits, padded with zeros, and ".json": 21 characters, well within the buffer.
    std::snprintf(name, sizeof name, "%016llx.json", static_cast<unsigned long long>(hash));
    return name;
}

}  // namespace

KeptConfigs::KeptConfigs(ConfigDir dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

Result<fs::path> KeptConfigs::file_for(const ConnectChoice& choice) const {
    const Result<fs::path> dir = dir_();
    if (!dir.ok())
        return fail(dir.error());
    return dir.value() / kKeptFolder / file_name(choice);
}

Result<void> KeptConfigs::keep(const ConnectChoice& choice, std::string_view config_json) {
    const Result<fs::path> path = file_for(choice);
    if (!path.ok())
        return fail(path.error());
    if (Result<void> made = create_private_directories(path.value().parent_path()); !made.ok())
        return made;
    const json record{
        {"choice", choice_text(choice)}, {"kept_at", now_()}, {"config", std::string(config_json)}};
    std::lock_guard lock(mutex_);
    last_ = choice;
    // By default dump() throws on invalid UTF-8; with this handler such bytes are written as
    // U+FFFD instead.
    return write_private_file(path.value(),
                              record.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<KeptConfig> KeptConfigs::find(const ConnectChoice& choice) const {
    const Result<fs::path> path = file_for(choice);
    if (!path.ok())
        return std::nullopt;
    std::ifstream in(path.value(), std::ios::binary);
    if (!in)
        return std::nullopt;
    // With exceptions off, broken JSON gives a discarded value, which is no object and so fails
    // the next check.
    const json record = json::parse(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>(), nullptr, false);
    // Two choices may share a hash and thus a file; the stored text tells whose record this is.
    if (!record.is_object() || record.value("choice", std::string()) != choice_text(choice))
        return std::nullopt;
    const auto kept_at = record.find("kept_at");
    const auto config = record.find("config");
    if (kept_at == record.end() || !kept_at->is_number_integer() || config == record.end() ||
        !config->is_string())
        return std::nullopt;
    const std::int64_t at = kept_at->get<std::int64_t>();
    // Thirty days are 2,592,000,000 ms: a record of exactly that age still passes, one a
    // millisecond older does not.
    const std::int64_t age = now_() - at;
    // A date ahead of the clock is as unknown as an old one.
    if (age < 0 || age > std::chrono::milliseconds(kKeptConfigLongest).count())
        return std::nullopt;
    return KeptConfig{config->get<std::string>(), at};
}

Result<void> KeptConfigs::remove_all() {
    {
        std::lock_guard lock(mutex_);
        last_.reset();
    }
    const Result<fs::path> dir = dir_();
    if (!dir.ok())
        return fail(dir.error());
    std::error_code ec;
    // An absent folder is no error here, so removing when nothing was kept succeeds.
    fs::remove_all(dir.value() / kKeptFolder, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

std::optional<ConnectChoice> KeptConfigs::last_kept() const {
    std::lock_guard lock(mutex_);
    return last_;
}

std::string local_day_month(std::int64_t ms_since_epoch) {
    // The standard call shares one result between threads: one caller at a time.
    static std::mutex mutex;
    const std::time_t seconds = static_cast<std::time_t>(ms_since_epoch / 1000);
    std::lock_guard lock(mutex);
    const std::tm* local = std::localtime(&seconds);
    if (local == nullptr)
        return "??.??";
    char text[8];
    // tm_mon counts from 0: 12 March has 2 there and prints as "12.03".
    std::snprintf(text, sizeof text, "%02d.%02d", local->tm_mday % 100, (local->tm_mon + 1) % 100);
    return text;
}

std::string kept_notice(std::int64_t kept_at_ms) {
    return std::string(kKeptNoticePrefix) + local_day_month(kept_at_ms);
}

std::string kept_failed_text(std::string_view fetch_failure, std::string_view kept_failure) {
    std::string text(fetch_failure);
    // The joining text starts with a space, so "timeout" needs its full stop here, while "Try
    // again!" is left alone.
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?')
        text += '.';
    return text + kKeptAlsoFailed + std::string(kept_failure);
}

}  // namespace corvane
