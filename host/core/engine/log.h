#pragma once
// The engine's own words: its standard output and error, appended to engine.log in the
// configuration folder, read back here line by line for the log screen and for the text of a
// failed start.
//
// The file stays the user's and small. A launch starts a fresh file (the last one becomes
// engine.log.1), created owner-only by the user before the elevated engine appends to it, so the
// engine never creates it. What still reaches engine.log.1 after that (the old engine's last words
// and its end line, written as it is replaced) is read too, as that launch's. While the engine
// runs, the reader caps it: past kEngineLogCapBytes the file is copied to engine.log.1 and cut to
// nothing. The engine appends (O_APPEND), so its next line lands at the new start; only what it
// writes during the copy itself can be lost. Renaming instead would leave the engine writing into
// the renamed file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kEngineLogName = "engine.log";
inline constexpr const char* kOlderEngineLogName = "engine.log.1";
inline constexpr std::uintmax_t kEngineLogCapBytes = 1024 * 1024;
inline constexpr std::size_t kEngineLogKeptLines = 500;
inline constexpr const char* kEngineLogEvent = "engine-log";
// The line the engine's watcher (the launch script's shell, the engine service's watcher) appends
// to the log when the engine ends: this, the exit code and ")"; or kEngineEndedBySignal, the
// signal's name without "SIG" and ")".
inline constexpr const char* kEngineEndedWithCode = "sing-box завершился (код ";
inline constexpr const char* kEngineEndedBySignal = "sing-box завершился (сигнал SIG";

struct EngineLogLine {
    // Counts up across files and launches for as long as the reader lives.
    std::int64_t n = 0;
    // "error", "warn", "info", "debug" or "trace".
    std::string level;
    std::string text;

    bool operator==(const EngineLogLine&) const = default;
};

// The level a line of the engine's output names ("+0000 2024-05-01 10:00:00 ERROR ...",
// "FATAL[0000] ..."); "info" when it names none.
const char* engine_log_level(std::string_view line);
// The line without its time stamp, level and connection tag: what a person reads in a failure.
std::string engine_log_message(std::string_view line);

// [{"n","level","text"}...], the shape of get_engine_log's "lines", the engine-log event and the
// service's log reply.
nlohmann::json engine_log_json(const std::vector<EngineLogLine>& lines);
// The configuration with the engine's log going to `file` (log.output), for an engine whose
// output the launch cannot capture; everything else as it came. A text that is not a JSON
// object comes back unchanged: the engine refuses it and says why.
std::string with_log_output(std::string_view config_json, const std::filesystem::path& file);
// The same shape read back; nothing when it is not that shape.
std::optional<std::vector<EngineLogLine>> engine_log_from_json(const nlohmann::json& lines);

// Creates the file empty and owner-only when it does not exist, so whoever appends to it later
// (root, through the launch script) writes into the user's own file.
Result<void> ensure_engine_log(const std::filesystem::path& file);

class EngineLog {
  public:
    // `folder` gives the configuration folder; asked until it answers.
    explicit EngineLog(std::function<Result<std::filesystem::path>()> folder);

    // The kept lines (the last kEngineLogKeptLines) with a number above `after`, after reading
    // what the engine wrote since the last look.
    std::vector<EngineLogLine> lines_after(std::optional<std::int64_t> after);
    // Reads what is new and caps the file; cheap when nothing changed.
    void refresh();
    // Before a launch: what remains of the old file is read, it becomes engine.log.1, and a new
    // empty owner-only engine.log takes its place. Lines already read are kept. A file that
    // cannot be made costs the log, never the launch.
    void begin_launch();
    // The last line of this launch that the engine marked as an error, else its last line at
    // all, as engine_log_message gives it; nothing when the launch wrote nothing. The end line
    // its watcher adds is not the engine's own word.
    std::optional<std::string> launch_failure_text();
    // Drops every kept line, with what the engine wrote so far, and again at the next launch's
    // start (what an ended engine still left is dropped with it): from here on only the next
    // launch's lines are kept. The engine service's log is one user's launch, never another's.
    void forget_until_next_launch();

  private:
    // One file being read: how far, and the line begun but not ended.
    struct Reading {
        std::uintmax_t offset = 0;
        std::string partial;
    };
    struct Kept {
        EngineLogLine line;
        // Read from an earlier launch's file after this launch began.
        bool earlier = false;
    };

    std::optional<std::filesystem::path> file();
    void read_new(const std::filesystem::path& path);
    void read_older();
    void cap(const std::filesystem::path& path);
    void take_bytes(Reading& reading, std::string_view bytes, bool earlier);
    void add_line(std::string_view raw, bool earlier);
    void flush_partial(Reading& reading, bool earlier);

    std::function<Result<std::filesystem::path>()> folder_;
    std::optional<std::filesystem::path> dir_;
    std::mutex mutex_;
    std::deque<Kept> kept_;
    std::int64_t next_n_ = 1;
    Reading current_;
    // engine.log.1 while it is the previous launch's own file, which its engine may still append
    // to; nothing once it is a copy (after a cap) or gone.
    std::optional<Reading> older_;
    // The first line number of the current launch's file.
    std::int64_t launch_first_n_ = 1;
    bool forget_at_launch_ = false;
    // This launch forgot the ones before: lines still read from an earlier file are dropped.
    bool forgetting_earlier_ = false;
};

}  // namespace corvane
