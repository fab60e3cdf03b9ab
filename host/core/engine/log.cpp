/*
 * Reads the engine's log file in steps, turns the new bytes into numbered lines with a level, and
 * keeps the latest of them in memory. EngineLog's public methods take the mutex; its private ones
 * rely on it being held, and locking again there would deadlock. The previous launch's file and
 * the current one are each read from their own offset, and an unfinished line waits in that file's
 * partial until its end arrives. The free functions pick out level and message, convert lines to
 * and from JSON, and prepare the log file and the configuration.
 */
#include "core/engine/log.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/utf8.h"
#include "platform/platform.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct LevelWord {
    std::string_view word;
    const char* level;
};

// sing-box names its levels in capitals; a fatal start-up error and a panic are errors to a user.
constexpr std::array<LevelWord, 8> kLevelWords = {{{"PANIC", "error"},
                                                   {"FATAL", "error"},
                                                   {"ERROR", "error"},
                                                   {"WARN", "warn"},
                                                   {"WARNING", "warn"},
                                                   {"INFO", "info"},
                                                   {"DEBUG", "debug"},
                                                   {"TRACE", "trace"}}};

// The level's word, where it sits among the line's first few words (after the zone, the date
// and the time that sing-box puts first).
struct FoundLevel {
    const char* level = "info";
    std::size_t end = 0;  // just past the word (and a "[...]" stuck to it)
    bool found = false;
};

FoundLevel find_level(std::string_view line) {
    std::size_t pos = 0;
    // At most five words are looked at, so a level name deeper in the message doesn't count.
    for (int word = 0; word < 5 && pos < line.size(); ++word) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        const std::string_view token = line.substr(pos, end - pos);
        // A word matches whole or with "[" right after it, so "WARNING" is not caught by the
        // earlier "WARN", and "FATAL[0000]" matches with end past its bracket.
        for (const LevelWord& candidate : kLevelWords) {
            if (token == candidate.word ||
                (token.rfind(candidate.word, 0) == 0 && token.size() > candidate.word.size() &&
                 token[candidate.word.size()] == '['))
                return {candidate.level, end, true};
        }
        pos = end;
    }
    return {};
}

// Colour codes (ESC [ ... letter) that the engine puts around its level names.
std::string without_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
            // The loop's ++i then steps over the final letter. A sequence that never ends takes
            // the rest of the text with it.
            i = j;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string read_from(const fs::path& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(static_cast<std::streamoff>(offset));
    // Reads to the end as it is now, which may lie beyond a size measured earlier; callers
    // therefore advance their offset by the bytes returned.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

const char* engine_log_level(std::string_view line) {
    return find_level(line).level;
}

// "+0000 2024-05-01 10:00:00 ERROR [3712 0ms] dial failed" gives "dial failed". A line with
// nothing after its level or tag comes back whole rather than empty.
std::string engine_log_message(std::string_view line) {
    const FoundLevel level = find_level(line);
    if (!level.found)
        return std::string(trim_spaces(line));
    std::string_view rest = trim_spaces(line.substr(level.end));
    // "[3712 0ms]": the connection's number and age.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close != std::string_view::npos)
            rest = trim_spaces(rest.substr(close + 1));
    }
    return std::string(rest.empty() ? trim_spaces(line) : rest);
}

nlohmann::json engine_log_json(const std::vector<EngineLogLine>& lines) {
    nlohmann::json array = nlohmann::json::array();
    for (const EngineLogLine& line : lines)
        array.push_back({{"n", line.n}, {"level", line.level}, {"text", line.text}});
    return array;
}

std::string with_log_output(std::string_view config_json, const fs::path& file) {
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return std::string(config_json);
    // operator[] adds a null "log" when there is none, and the check below turns that, like any
    // other non-object, into an object.
    nlohmann::ordered_json& log = config["log"];
    if (!log.is_object())
        log = nlohmann::ordered_json::object();
    log["output"] = path_to_utf8(file);
    return config.dump();
}

std::optional<std::vector<EngineLogLine>> engine_log_from_json(const nlohmann::json& lines) {
    if (!lines.is_array())
        return std::nullopt;
    std::vector<EngineLogLine> out;
    // One malformed entry rejects the whole list; extra keys are ignored.
    for (const nlohmann::json& line : lines) {
        if (!line.is_object())
            return std::nullopt;
        const auto n = line.find("n");
        const auto level = line.find("level");
        const auto text = line.find("text");
        if (n == line.end() || !n->is_number_integer() || level == line.end() ||
            !level->is_string() || text == line.end() || !text->is_string())
            return std::nullopt;
        out.push_back(
            {n->get<std::int64_t>(), level->get<std::string>(), text->get<std::string>()});
    }
    return out;
}

Result<void> ensure_engine_log(const fs::path& file) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a link to a regular file fails this check. A regular
    // file keeps its contents.
    if (fs::symlink_status(file, ec).type() == fs::file_type::regular)
        return {};
    // Missing, or something planted in its place (a link): an empty file of the user's own.
    return write_private_boot_file(file, "");
}

EngineLog::EngineLog(std::function<Result<fs::path>()> folder) : folder_(std::move(folder)) {}

// The folder is remembered once it is known. read_older, cap and begin_launch use dir_ unchecked,
// so they may run only after this has returned a path.
std::optional<fs::path> EngineLog::file() {
    if (!dir_) {
        const Result<fs::path> dir = folder_();
        if (!dir.ok())
            return std::nullopt;
        dir_ = dir.value();
    }
    return *dir_ / kEngineLogName;
}

std::vector<EngineLogLine> EngineLog::lines_after(std::optional<std::int64_t> after) {
    std::lock_guard lock(mutex_);
    if (const std::optional<fs::path> path = file())
        read_new(*path);
    std::vector<EngineLogLine> lines;
    for (const Kept& kept : kept_) {
        if (!after || kept.line.n > *after)
            lines.push_back(kept.line);
    }
    return lines;
}

void EngineLog::refresh() {
    std::lock_guard lock(mutex_);
    if (const std::optional<fs::path> path = file())
        read_new(*path);
}

void EngineLog::read_new(const fs::path& path) {
    // Goes first so that the previous launch's last words get lower numbers than the new lines of
    // the current file.
    read_older();
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec)
        return;
    if (size < current_.offset) {
        // Cut by someone else: what follows is a new start.
        flush_partial(current_, false);
        current_.offset = 0;
    }
    if (size == current_.offset)
        return;
    const std::string bytes = read_from(path, current_.offset);
    current_.offset += bytes.size();
    take_bytes(current_, bytes, false);
    if (current_.offset > kEngineLogCapBytes)
        cap(path);
}

void EngineLog::read_older() {
    if (!older_)
        return;
    const fs::path path = dir_.value() / kOlderEngineLogName;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size < older_->offset) {
        // Gone or replaced: nothing more of that launch arrives.
        flush_partial(*older_, true);
        older_.reset();
        return;
    }
    if (size == older_->offset)
        return;
    const std::string bytes = read_from(path, older_->offset);
    older_->offset += bytes.size();
    take_bytes(*older_, bytes, true);
}

void EngineLog::cap(const fs::path& path) {
    const std::string whole = read_from(path, 0);
    // What the engine wrote since read_new's read is in the copy but not yet taken; it has to be
    // taken before the file is cut.
    if (whole.size() > current_.offset)
        take_bytes(current_, std::string_view(whole).substr(current_.offset), false);
    // The copy overwrites the previous launch's file, so its reading ends first; left open, it
    // would take the copy's bytes for that launch's lines.
    if (older_) {
        flush_partial(*older_, true);
        older_.reset();
    }
    if (!write_private_file(dir_.value() / kOlderEngineLogName, whole).ok())
        return;
    std::error_code ec;
    fs::resize_file(path, 0, ec);
    if (!ec)
        current_.offset = 0;
}

// With "re" waiting in partial, the bytes "ady\nnext" add the line "ready" and leave "next"
// waiting.
void EngineLog::take_bytes(Reading& reading, std::string_view bytes, bool earlier) {
    for (;;) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            reading.partial.append(bytes);
            return;
        }
        reading.partial.append(bytes.substr(0, end));
        add_line(reading.partial, earlier);
        reading.partial.clear();
        bytes.remove_prefix(end + 1);
    }
}

void EngineLog::add_line(std::string_view raw, bool earlier) {
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    // What the previous engine still writes after a launch that forgot it belongs to no reader.
    if (earlier && forgetting_earlier_)
        return;
    // Colour codes go first, as a level word with codes stuck to it would not be recognised. The
    // level points to constant text, so it outlives the move of the string below.
    std::string text = to_valid_utf8(without_escapes(raw));
    const char* level = engine_log_level(text);
    kept_.push_back({{next_n_++, level, std::move(text)}, earlier});
    while (kept_.size() > kEngineLogKeptLines) kept_.pop_front();
}

void EngineLog::flush_partial(Reading& reading, bool earlier) {
    if (reading.partial.empty())
        return;
    add_line(reading.partial, earlier);
    reading.partial.clear();
}

void EngineLog::begin_launch() {
    std::lock_guard lock(mutex_);
    const std::optional<fs::path> path = file();
    if (!path)
        return;
    read_new(*path);
    if (older_) {
        flush_partial(*older_, true);
        older_.reset();
    }
    std::error_code ec;
    const fs::path older = *dir_ / kOlderEngineLogName;
    if (fs::exists(*path, ec)) {
        fs::remove(older, ec);
        fs::rename(*path, older, ec);
        // Its engine may not have ended yet: what it still writes is read from there.
        if (!ec)
            older_ = std::move(current_);
    }
    // Without a rename nothing carries the old reading on, so its unfinished line is stored now.
    // After one, older_ holds that line together with the offset.
    if (!older_)
        flush_partial(current_, false);
    current_ = Reading{};
    (void)write_private_boot_file(*path, "");
    // Set after the old file's remains have their numbers, so launch_failure_text stops before
    // them.
    launch_first_n_ = next_n_;
    // Copied before the request is reset: it holds for this whole launch, and add_line uses it to
    // drop the previous engine's late output.
    forgetting_earlier_ = forget_at_launch_;
    if (forget_at_launch_) {
        kept_.clear();
        forget_at_launch_ = false;
    }
}

void EngineLog::forget_until_next_launch() {
    std::lock_guard lock(mutex_);
    if (const std::optional<fs::path> path = file())
        read_new(*path);
    // The offsets stay, so the dropped bytes are not read again; the unfinished lines go too, or
    // their beginnings would join bytes that come later.
    current_.partial.clear();
    if (older_)
        older_->partial.clear();
    kept_.clear();
    forget_at_launch_ = true;
}

std::optional<std::string> EngineLog::launch_failure_text() {
    std::lock_guard lock(mutex_);
    if (const std::optional<fs::path> path = file())
        read_new(*path);
    // The engine's last words may lack a line end; stored now, they count. Anything it adds to
    // them later becomes a line of its own.
    flush_partial(current_, false);
    const auto is_end_line = [](std::string_view text) {
        return text.rfind(kEngineEndedWithCode, 0) == 0 || text.rfind(kEngineEndedBySignal, 0) == 0;
    };
    const EngineLogLine* last = nullptr;
    // Walks back from the newest line, so the first error met is the last one written. Numbers are
    // given on reading, so a late line of the previous engine can fall in this range; its earlier
    // mark rules it out.
    for (auto it = kept_.rbegin(); it != kept_.rend() && it->line.n >= launch_first_n_; ++it) {
        if (it->earlier || is_end_line(it->line.text))
            continue;
        if (it->line.level == std::string_view("error"))
            return engine_log_message(it->line.text);
        if (last == nullptr && !trim_spaces(it->line.text).empty())
            last = &it->line;
    }
    if (last == nullptr)
        return std::nullopt;
    return engine_log_message(last->text);
}

}  // namespace corvane
