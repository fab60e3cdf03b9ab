// The engine's log as the program reads it back: levels, numbering, the failure's words, and the
// file kept small and the user's own.

#include "core/engine/log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/utf8.h"
#include "core/connection/service_protocol.h"
#include "core/connection/state.h"
#include "core/engine/control_line.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// The stream is a temporary, so the text is flushed and the file closed by the end of the
// statement, and a read right after sees it. Binary mode keeps \r\n and stray bytes as given.
void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

TEST(EngineLogLine, LevelsAndTheWordsAPersonReads) {
    struct Row {
        const char* line;
        const char* level;
        const char* message;
    };
    // From the first row the offset, date, time, level and bracketed part are cut, leaving "dns:
    // exchange failed". FATAL and PANIC count as error. The level must be a whole word, so
    // INFORMATION is no INFO; a line without a level is info and keeps all its text, and a bare
    // ERROR keeps its word so that the message is not empty.
    const Row rows[] = {
        {"+0000 2026-01-01 10:00:00 ERROR [3712 0ms] dns: exchange failed", "error",
         "dns: exchange failed"},
        {"FATAL[0000] decode config at /c.json: unknown field", "error",
         "decode config at /c.json: unknown field"},
        {"PANIC something", "error", "something"},
        {"+0800 2026-01-01 10:00:00 WARN inbound/mixed: slow", "warn", "inbound/mixed: slow"},
        {"INFO sing-box started", "info", "sing-box started"},
        {"DEBUG [api] GET /version 200", "debug", "GET /version 200"},
        {"+0000 2026-01-01 10:00:00 TRACE x", "trace", "x"},
        {"goroutine 1 [running]:", "info", "goroutine 1 [running]:"},
        {"INFORMATION is no level", "info", "INFORMATION is no level"},
        {"ERROR", "error", "ERROR"},
    };
    for (const Row& row : rows) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(engine_log_level(row.line), row.level) << row.line;
        EXPECT_EQ(engine_log_message(row.line), row.message) << row.line;
    }
}

class EngineLogFile : public testing::Test {
  protected:
    fs::path file() const { return temp.path() / kEngineLogName; }
    fs::path older() const { return temp.path() / kOlderEngineLogName; }

    TempDir temp;
    // The folder is given as a call, which reads temp through this. temp has to stay declared
    // above log so that it outlives it.
    EngineLog log{[this]() -> Result<fs::path> { return temp.path(); }};
};

TEST_F(EngineLogFile, LinesAreNumberedInOrderAndAskedForAfterANumber) {
    // No file exists yet, and that reads as no lines rather than a failure.
    EXPECT_TRUE(log.lines_after(std::nullopt).empty());
    // The carriage return and the colour codes must vanish from the text. "WARN thr" has no line
    // end yet, so only two lines come back.
    append(file(), "INFO one\r\n\x1b[31mERROR\x1b[0m two\nWARN thr");
    EXPECT_EQ(log.lines_after(std::nullopt),
              (std::vector<EngineLogLine>{{1, "info", "INFO one"}, {2, "error", "ERROR two"}}));
    // A line is whole before it is shown; bytes that are no UTF-8 are replaced, not dropped.
    append(file(), "ee\nINFO \xff four\n");
    // The held "thr" is joined with "ee" and numbered 3. The lone \xff turns into U+FFFD, the
    // three bytes EF BF BD.
    EXPECT_EQ(log.lines_after(2),
              (std::vector<EngineLogLine>{{3, "warn", "WARN three"},
                                          {4, "info", "INFO \xEF\xBF\xBD four"}}));
    EXPECT_TRUE(log.lines_after(4).empty());
    EXPECT_EQ(engine_log_from_json(engine_log_json(log.lines_after(std::nullopt))),
              log.lines_after(std::nullopt));
    EXPECT_EQ(engine_log_json({{7, "warn", "w"}}),
              nlohmann::json::parse(R"([{"n":7,"level":"warn","text":"w"}])"));
}

TEST_F(EngineLogFile, OnlyTheLastLinesAreKept) {
    std::string text;
    // Of 600 lines the first one kept is number 101, which leaves 500. Numbers go on counting past
    // the dropped lines, so a reader asking for lines after a number is not misled by the
    // trimming.
    for (int i = 1; i <= 600; ++i) text += "INFO line " + std::to_string(i) + "\n";
    append(file(), text);
    const std::vector<EngineLogLine> lines = log.lines_after(std::nullopt);
    ASSERT_EQ(lines.size(), kEngineLogKeptLines);
    EXPECT_EQ(lines.front().n, 101);
    EXPECT_EQ(lines.back().text, "INFO line 600");
}

// The engine appends to the file it holds open: the reader copies it aside and cuts it, and the
// engine's next line lands at the start of the cut file.
TEST_F(EngineLogFile, PastTheCapTheFileIsCopiedAsideAndCutAndNoLineIsLost) {
    ASSERT_TRUE(ensure_engine_log(file()).ok());
    // Append mode matters: each write goes to the file's current end, so after the cut the next
    // one lands at offset 0. A stream with its own position would write at the old offset and
    // leave a gap before it.
    std::ofstream engine(file(), std::ios::binary | std::ios::app);
    const std::string line(1023, 'x');
    // Each line takes 1023 + 1 = 1024 bytes, and the loop goes on while the total is still at the
    // cap, so it ends just above it.
    for (std::uintmax_t written = 0; written <= kEngineLogCapBytes; written += line.size() + 1)
        engine << line << "\n";
    // Flushed so that the bytes are in the file, not in this stream's buffer, when refresh
    // measures and copies it.
    engine << "ERROR the last before the cut\n" << std::flush;
    log.refresh();
    EXPECT_EQ(fs::file_size(file()), 0u);
    EXPECT_GT(fs::file_size(older()), kEngineLogCapBytes);
    engine << "INFO after the cut\n" << std::flush;
    const std::vector<EngineLogLine> lines = log.lines_after(std::nullopt);
    // Guards the size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].text, "ERROR the last before the cut");
    EXPECT_EQ(lines.back().text, "INFO after the cut");
    EXPECT_EQ(read_file(file()), "INFO after the cut\n");
#ifndef _WIN32
    EXPECT_EQ(fs::status(older()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(EngineLogFile, ALaunchStartsAFreshOwnerOnlyFileAndKeepsOneOlder) {
    append(file(), "INFO first run\n");
    append(older(), "INFO the run before\n");
    log.begin_launch();
    EXPECT_EQ(read_file(older()), "INFO first run\n");
    EXPECT_EQ(fs::file_size(file()), 0u);
#ifndef _WIN32
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    // The failure's words come from this launch only.
    EXPECT_EQ(log.launch_failure_text(), std::nullopt);
    append(file(), "ERROR [1 2ms] refused\nINFO bye");
    EXPECT_EQ(log.launch_failure_text(), "refused");
    const std::vector<EngineLogLine> lines = log.lines_after(std::nullopt);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().text, "INFO first run");
    EXPECT_EQ(lines.back(), (EngineLogLine{3, "info", "INFO bye"}));
}

// The engine service's log changes hands: nothing of the launches before, not even what an ended
// engine wrote after the last look, reaches the next launch's reader.
TEST_F(EngineLogFile, ForgottenLinesStayGoneThroughTheNextLaunch) {
    append(file(), "INFO first user's server a.example\n");
    EXPECT_EQ(log.lines_after(std::nullopt).size(), 1u);
    append(file(), "ERROR a.example refused\nINFO a.exam");
    log.forget_until_next_launch();
    EXPECT_TRUE(log.lines_after(std::nullopt).empty());
    append(file(), "ple late\n");
    log.begin_launch();
    // The ended engine's file, renamed aside, where a late word of its own would still land.
    append(older(), "INFO a.example very late\n");
    append(file(), "INFO next launch\n");
    const std::vector<EngineLogLine> lines = log.lines_after(std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().text, "INFO next launch");
    // Numbers keep counting up, so a reader's `after` never names a line twice.
    EXPECT_GT(lines.front().n, 2);
    // Only that one launch: the one after keeps what came before again.
    log.begin_launch();
    append(file(), "INFO third\n");
    EXPECT_EQ(log.lines_after(std::nullopt).size(), 2u);
}

#ifndef _WIN32
// A start while connected begins the new file before the old engine has ended: its last words
// and its end line, which it and its watcher still write into the file now named engine.log.1,
// are read as they come, and are never the new launch's failure. (Windows renames no file that a
// writer holds open.)
TEST_F(EngineLogFile, WhatTheOldEngineWritesAfterALaunchBeganIsReadAndIsNotThisLaunchs) {
    ASSERT_TRUE(ensure_engine_log(file()).ok());
    std::ofstream old_engine(file(), std::ios::binary | std::ios::app);
    old_engine << "INFO serving\nINFO half a li" << std::flush;
    log.begin_launch();
    old_engine << "ne\nERROR router: closed\n" << kEngineEndedWithCode << "0)\n" << std::flush;
    append(file(), std::string(kEngineEndedBySignal) + "KILL)\n");
    EXPECT_EQ(log.launch_failure_text(), std::nullopt);
    std::vector<std::string> texts;
    for (const EngineLogLine& line : log.lines_after(std::nullopt)) texts.push_back(line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "INFO serving", "INFO half a line", "ERROR router: closed",
                         "sing-box завершился (код 0)", "sing-box завершился (сигнал SIGKILL)"}));
    append(file(), "FATAL[0000] start service: bad outbound\n");
    EXPECT_EQ(log.launch_failure_text(), "start service: bad outbound");

    // The next launch: the second file is now the older one, still read; the first is gone.
    log.begin_launch();
    old_engine << "INFO into a file that is gone\n" << std::flush;
    append(older(), "INFO the second engine's last\n");
    append(file(), "INFO third\n");
    texts.clear();
    for (const EngineLogLine& line : log.lines_after(std::nullopt)) texts.push_back(line.text);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"FATAL[0000] start service: bad outbound",
                                        "INFO the second engine's last", "INFO third"}));
}
#endif

#ifndef _WIN32
TEST_F(EngineLogFile, ALinkInThePlaceOfTheLogIsReplacedNotFollowed) {
    const fs::path elsewhere = temp.path() / "elsewhere";
    append(elsewhere, "not the log\n");
    fs::create_symlink(elsewhere, file());
    ASSERT_TRUE(ensure_engine_log(file()).ok());
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(elsewhere), "not the log\n");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(ControlLineConfig, SetsTheLineRemovesThePanelAndKeepsTheRest) {
    const ControlLineAccess line{40123, std::string(64, 'a')};
    const std::string given =
        R"({"log":{"level":"warn"},"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","external_ui":"ui","external_ui_download_url":"https://x/ui.zip","secret":"old"}},"outbounds":[{"tag":"b"},{"tag":"a"}]})";
    const std::string written = with_control_line(given, line);
    EXPECT_EQ(
        written,
        R"({"log":{"level":"warn"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:40123","secret":")" +
            std::string(64, 'a') + R"("}},"outbounds":[{"tag":"b"},{"tag":"a"}]})");
    EXPECT_EQ(control_line_of(written), line);
    EXPECT_EQ(with_control_line("[]", line), "[]");
    EXPECT_EQ(with_control_line("not JSON", line), "not JSON");
    EXPECT_EQ(control_line_of(given), std::nullopt);  // not on loopback
    EXPECT_EQ(
        control_line_of(
            R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:70000","secret":"s"}}})"),
        std::nullopt);
    EXPECT_EQ(control_line_of("{}"), std::nullopt);
}

TEST(LogOutputConfig, SetsTheOutputAndKeepsTheRest) {
    const fs::path file = path_from_utf8("C:/Users/Анна/AppData/Roaming/config/engine.log");
    const std::string named = path_to_utf8(file);
    // An output already set is replaced where it stands, a missing log object is added at the end,
    // and a log that is no object gives way to one. Input that is no JSON object comes back
    // unchanged.
    const struct {
        const char* given;
        std::string written;
    } rows[] = {
        {R"({"log":{"level":"warn","output":"elsewhere"},"outbounds":[]})",
         R"({"log":{"level":"warn","output":")" + named + R"("},"outbounds":[]})"},
        {R"({"outbounds":[]})", R"({"outbounds":[],"log":{"output":")" + named + R"("}})"},
        {R"({"log":"debug"})", R"({"log":{"output":")" + named + R"("}})"},
        {"[]", "[]"},
        {"not JSON", "not JSON"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(with_log_output(row.given, file), row.written) << row.given;
}

TEST(ControlLineConfig, FailureTexts) {
    EXPECT_EQ(no_answer_text(std::chrono::seconds(15)),
              "sing-box не запустился: нет ответа за 15 с.");
    // The closing full stop is added only when the engine's text lacks one, as the "done." case
    // shows.
    EXPECT_EQ(not_started_text("bind: in use"), "sing-box не запустился: bind: in use.");
    EXPECT_EQ(not_started_text("done."), "sing-box не запустился: done.");
    // Bytes are encoded, not characters: é is C3 A9 in UTF-8 and becomes two escapes. A space
    // becomes %20, not a plus sign.
    EXPECT_EQ(percent_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
}

// Reachable falls after the third failure in a row, only while connected, and one success
// clears it.
TEST(DelayState, ThreeFailuresInARowAndOneSuccess) {
    ConnectionState connected{ConnectionPhase::Connected, 5, std::nullopt, 20};
    struct Step {
        std::optional<int> delay;
        int failures;
        std::optional<int> latency;
        bool reachable;
    };
    // The count of failures is passed in with each step; after_delay does not keep it. Latency is
    // dropped at the first failure, while reachable holds until the third.
    const Step steps[] = {{std::nullopt, 1, std::nullopt, true},
                          {std::nullopt, 2, std::nullopt, true},
                          {std::nullopt, 3, std::nullopt, false},
                          {std::nullopt, 4, std::nullopt, false},
                          {31, 0, 31, true}};
    ConnectionState state = connected;
    for (const Step& step : steps) {
        // Each result feeds the next step, so the last row starts from an unreachable state and
        // shows that a single success restores it.
        state = after_delay(state, step.delay, step.failures);
        EXPECT_EQ(state.latency_ms, step.latency);
        EXPECT_EQ(state.reachable, step.reachable);
        EXPECT_EQ(state.phase, ConnectionPhase::Connected);
    }
    // Outside Connected even a count of three changes nothing, and the state comes back equal.
    ConnectionState connecting{ConnectionPhase::Connecting, 5, std::nullopt, std::nullopt};
    EXPECT_EQ(after_delay(connecting, std::nullopt, 3), connecting);

    // Every change of phase starts reachable again.
    state = after_delay(connected, std::nullopt, 3);
    EXPECT_TRUE(next_state(state, ConnectionEvent::StopAsked, {9, 0, {}})->reachable);
    EXPECT_TRUE(next_state(state, ConnectionEvent::EngineEnded, {9, 0, {}})->reachable);
}

TEST(DelayState, ReachableTravelsInTheStateShape) {
    ConnectionState state{ConnectionPhase::Connected, 5, std::nullopt, 12};
    state.reachable = false;
    EXPECT_EQ(
        to_json(state),
        nlohmann::json::parse(
            R"({"state":"connected","since":5,"error":null,"latencyMs":12,"reachable":false,"reason":null,"blocking":false})"));
    EXPECT_EQ(from_json(to_json(state)), state);
    // An older peer's state without it: reachable; one of the wrong kind is refused.
    EXPECT_EQ(from_json(nlohmann::json::parse(R"({"state":"connected","since":5})"))->reachable,
              true);
    EXPECT_EQ(
        from_json(nlohmann::json::parse(R"({"state":"connected","since":5,"reachable":"no"})")),
        std::nullopt);
}

}  // namespace
}  // namespace corvane
