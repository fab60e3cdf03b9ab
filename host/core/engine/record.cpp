/*
 * Stores the launched engine's process id and identity as one JSON object and reads it back. The
 * writer puts in all six keys, with null for arguments or an owner that are not known, and the
 * reader insists on finding all six. A record with a missing key or a wrong type is refused whole,
 * so callers get a complete identity or nothing.
 */
#include "core/engine/record.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

namespace corvane {

namespace fs = std::filesystem;

Result<void> write_engine_record(const fs::path& file, const EngineRecord& record) {
    const ProcessControl::Identity& identity = record.identity;
    nlohmann::json json = {{"pid", record.pid},     {"startTime", identity.started},
                           {"boot", identity.boot}, {"executable", identity.executable},
                           {"arguments", nullptr},  {"owner", nullptr}};
    if (identity.arguments)
        json["arguments"] = *identity.arguments;
    if (identity.owner)
        json["owner"] = *identity.owner;
    // Written aside and renamed over the old one, so a reader never sees half a record. The
    // permissions are narrowed before anything is written.
    fs::path temporary = file;
    temporary += ".new";
    {
        // The inner scope closes the stream before the rename below; Windows may refuse to rename
        // a file that is still open.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(std::make_error_code(std::errc::io_error).message());
        std::error_code ec;
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
        if (ec)
            return fail(ec.message());
        // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default
        // handler would throw out of this function.
        out << json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Flushed before the check, so that a failure to write buffered bytes shows here and the
        // old record is not replaced.
        out.flush();
        if (!out)
            return fail(std::make_error_code(std::errc::io_error).message());
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return fail(ec.message());
    }
    return {};
}

std::optional<EngineRecord> read_engine_record(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Without exceptions, bad JSON gives a discarded value, which fails the object check like any
    // other non-object.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto pid = json.find("pid");
    const auto started = json.find("startTime");
    const auto boot = json.find("boot");
    const auto executable = json.find("executable");
    const auto arguments = json.find("arguments");
    const auto owner = json.find("owner");
    // The parser stores whole numbers without a minus sign as unsigned, so -1 and 1.5 both fail
    // here. Arguments need only be present at this point; their type is checked further down.
    if (pid == json.end() || !pid->is_number_unsigned() || started == json.end() ||
        !started->is_number_unsigned() || boot == json.end() || !boot->is_string() ||
        executable == json.end() || !executable->is_string() || arguments == json.end() ||
        owner == json.end() || !(owner->is_null() || owner->is_string())) {
        return std::nullopt;
    }
    const std::uint64_t pid_value = pid->get<std::uint64_t>();
    // Checked before the narrowing cast: 4294967297 would otherwise turn into process id 1.
    if (pid_value == 0 || pid_value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    EngineRecord record;
    record.pid = static_cast<std::uint32_t>(pid_value);
    record.identity.started = started->get<std::uint64_t>();
    record.identity.boot = boot->get<std::string>();
    record.identity.executable = executable->get<std::string>();
    // An empty array gives an empty list, while null leaves the arguments unset; the two stay
    // distinct in the comparison of identities.
    if (arguments->is_array()) {
        std::vector<std::string> values;
        for (const nlohmann::json& value : *arguments) {
            if (!value.is_string())
                return std::nullopt;
            values.push_back(value.get<std::string>());
        }
        record.identity.arguments = std::move(values);
    } else if (!arguments->is_null()) {
        return std::nullopt;
    }
    if (owner->is_string())
        record.identity.owner = owner->get<std::string>();
    return record;
}

void remove_engine_record(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace corvane
