// The command surface: names, argument checks and results, over stand-ins for the OS.

#include "core/desktop/page_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "fake_platform.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

// Commands go in through the dispatcher and effects are read back from the fakes. GoogleTest
// builds a new fixture for each test, so a key stored or a failure set in one test does not reach
// the next. The engine world is a base class, so its connection already exists when the dispatcher
// member below is built on it.
class Commands : public testing::Test, protected FakeEngineWorld {
  protected:
    // Runs after the members are built, so the dispatcher is given the connection before it is
    // opened. Each test body then starts with it open.
    Commands() { connection.open(); }

    // The synchronous way in: the result comes back as the return value, with no reply callback.
    // Leaving out the arguments sends an empty object; tests that mean JSON null have to pass it
    // themselves.
    Result<json> call(std::string_view command, const json& args = json::object()) {
        return dispatcher.dispatch(command, args);
    }

    // These stand before the dispatcher because members are built in declaration order and its
    // initialiser uses them. Destruction runs the other way, so the dispatcher goes before the
    // objects it was given.
    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    CommandDispatcher dispatcher{
        {connection, app_state, clipboard, opener, secrets, "https://t.me/corvane_contact"}};
};

// The calls build on each other: the status reads false, the start makes it true, and the two
// stops follow on the same connection.
TEST_F(Commands, GoodCallsAnswerWithTheirValues) {
    EXPECT_EQ(call("get_connection_status").value(), json(false));
    // The configuration travels as JSON text inside a string, not as a nested object. The file
    // checked next has lost the space after the colon, so the text is written out anew and not
    // copied byte for byte.
    EXPECT_EQ(call("start_connection", {{"configJson", R"({"a": [1]})"}}).value(),
              json("Connected"));
    // The configuration as the policy gives it to the engine.
    EXPECT_EQ(read_file(temp.path() / "roaming/com.halvorn.corvane/config/singbox.json"),
              R"({"a":[1]})");
    EXPECT_EQ(call("get_connection_status").value(), json(true));
    EXPECT_EQ(call("stop_connection").value(), json("Disconnected"));
    // A second stop finds nothing running and still answers as the first did. It also shows that
    // null arguments are accepted where no key is required.
    EXPECT_EQ(call("stop_connection", json(nullptr)).value(), json("Disconnected"));

    // A command with nothing to report answers JSON null, which is still a success. The setting
    // starts as true, so reading false afterwards proves that the call changed it.
    EXPECT_EQ(call("set_minimize_on_close", {{"enabled", false}}).value(), json(nullptr));
    EXPECT_FALSE(app_state.minimize_on_close());

    EXPECT_EQ(call("copy_to_clipboard", {{"text", "Ключ 1234"}}).value(), json(nullptr));
    // Comparing the whole vector checks both that the UTF-8 text arrived unchanged and that it was
    // copied exactly once.
    EXPECT_EQ(clipboard.copied, std::vector<std::string>{"Ключ 1234"});

    // The page sends no address; the one opened is the string the dispatcher was built with.
    EXPECT_EQ(call("open_telegram").value(), json(nullptr));
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://t.me/corvane_contact"});
}

TEST_F(Commands, TheEnginesLogAllOfItOrAfterALineAndItsFolder) {
    ASSERT_TRUE(call("start_connection", {{"configJson", "{}"}}).ok());
    const fs::path log = temp.path() / "roaming/com.halvorn.corvane/config/engine.log";
    // The level is the line's first word in lower case, while the text keeps the whole line,
    // bracketed part included. The final newline does not produce a fourth entry.
    write_file(log, "INFO started\nERROR [1 0ms] dial: refused\nDEBUG tick\n");
    EXPECT_EQ(call("get_engine_log").value(), json::parse(R"({"lines":[
        {"n":1,"level":"info","text":"INFO started"},
        {"n":2,"level":"error","text":"ERROR [1 0ms] dial: refused"},
        {"n":3,"level":"debug","text":"DEBUG tick"}]})"));
    EXPECT_EQ(call("get_engine_log", {{"after", 2}}).value(),
              json::parse(R"({"lines":[{"n":3,"level":"debug","text":"DEBUG tick"}]})"));
    // A number counts as whole by its value, so 2.0 works like 2 and leaves one line.
    EXPECT_EQ(call("get_engine_log", {{"after", 2.0}}).value()["lines"].size(), 1u);
    // Null means the same as leaving the key out, so all three lines come back.
    EXPECT_EQ(call("get_engine_log", {{"after", nullptr}}).value()["lines"].size(), 3u);
    // Asking after the last line is not an error; the list is just empty.
    EXPECT_EQ(call("get_engine_log", {{"after", 3}}).value(), json::parse(R"({"lines":[]})"));
    // Text is not converted to a number, even when it holds digits. The fraction below is refused
    // as well and not rounded, which would silently skip or repeat a line.
    EXPECT_EQ(call("get_engine_log", {{"after", "2"}}).error(),
              "invalid args for command get_engine_log: key after must be a whole number");
    EXPECT_EQ(call("get_engine_log", {{"after", 2.5}}).error(),
              "invalid args for command get_engine_log: key after must be a whole number");

    EXPECT_EQ(call("open_log_folder").value(), json(nullptr));
    // An assertion that ends the test, because the next check indexes the first element.
    ASSERT_EQ(opener.opened.size(), 1u);
#ifndef _WIN32
    // Off Windows the path already has forward slashes and a leading one, so adding the scheme in
    // front gives the whole URL. A Windows path has a drive letter and backslashes, so this simple
    // joining would not match there.
    EXPECT_EQ(opener.opened[0],
              "file://" + (temp.path() / "roaming/com.halvorn.corvane/config").string());
#endif
    // The folder is replaced after the dispatcher was built, and the next call uses the new one,
    // so the location is looked up at the time of the call.
    folders.roaming = temp.path() / path_from_utf8("it's a ‘folder’");
    EXPECT_EQ(call("open_log_folder").value(), json(nullptr));
    // Escaping works on UTF-8 bytes: the apostrophe becomes %27, the space %20, and the opening
    // curly quote three escapes, %E2%80%98. Slashes stay as separators. Only the tail is searched
    // for, since the temporary folder in front differs from run to run.
    EXPECT_NE(opener.opened.at(1).find(
                  "it%27s%20a%20%E2%80%98folder%E2%80%99/com.halvorn.corvane/config"),
              std::string::npos)
        << opener.opened.at(1);
}

TEST_F(Commands, AccountKeyLivesInTheSecretStoreAndAnEmptyKeyDeletesIt) {
    // With nothing stored the answer is an empty string and not an error, so the page need not
    // tell a first run from a failure.
    EXPECT_EQ(call("get_account_key").value(), json(""));
    EXPECT_EQ(call("set_account_key", {{"key", "1234 5678 9012 3456"}}).value(), json(nullptr));
    // The key is stored as typed, spaces included; nothing on the way regroups or strips it.
    EXPECT_EQ(secrets.stored.at("account-key"), "1234 5678 9012 3456");
    EXPECT_EQ(call("get_account_key").value(), json("1234 5678 9012 3456"));
    // An empty key removes the entry instead of storing an empty value. The check on the next line
    // would fail if an empty string were left under the name.
    EXPECT_TRUE(call("set_account_key", {{"key", ""}}).ok());
    EXPECT_TRUE(secrets.stored.empty());
}

TEST_F(Commands, FailuresRejectWithTheTextUnchanged) {
    // The failures set in this test stay set, so each later step runs with the earlier ones still
    // in force. Here a launcher exit code of 1 becomes the message about administrator rights.
    launcher.exit_code = 1;
    EXPECT_EQ(call("start_connection", {{"configJson", "{}"}}).error(),
              "Нужны права администратора для VPN. Подтвердите запрос UAC.");
    clipboard.failure = "Access is denied.";
    EXPECT_EQ(call("copy_to_clipboard", {{"text", "x"}}).error(), "Access is denied.");
    opener.failure = "xdg-open failed with exit status 3";
    EXPECT_EQ(call("open_telegram").error(), "xdg-open failed with exit status 3");
    // Opening the folder goes through the same opener as the contact link, so the one failure set
    // above shows up in both commands.
    EXPECT_EQ(call("open_log_folder").error(), "xdg-open failed with exit status 3");
    // Neither the protected store nor the configuration folder can take the key.
    secrets.failure = "Object does not exist at path “/org/freedesktop/secrets/collection/login”";
    // This setting holds either a path or an error. Assigning the error takes away the folder that
    // would otherwise receive the key when the secret store refuses it.
    folders.roaming = Error{"could not determine the home directory: HOME is not set"};
    // Reading reports the store's failure alone, although the folder is unavailable too.
    EXPECT_EQ(call("get_account_key").error(),
              "Не удалось прочитать сохранённый ключ: " + *secrets.failure);
    // Saving reports both failures, the store's first and then the folder's, joined by a
    // semicolon, because neither place could take the key.
    EXPECT_EQ(call("set_account_key", {{"key", "1"}}).error(),
              "Не удалось сохранить ключ ни в защищённом хранилище, ни в папке настроек: " +
                  *secrets.failure + "; could not determine the home directory: HOME is not set");
}

TEST_F(Commands, TheBlockNeedsTheEngineServiceAndIsRefusedWithoutIt) {
    // The program's own engine can't keep a block: the page is told why, and nothing starts.
    EXPECT_EQ(call("get_block_support").value(),
              json({{"available", false}, {"reason", kBlockNeedsService}}));
    // The refusal uses the same constant as the support query, so the page shows one reason
    // whichever way it finds out. The status check that follows confirms that the start was not
    // carried out without the block.
    EXPECT_EQ(call("start_connection", {{"configJson", "{}"}, {"block", true}}).error(),
              kBlockNeedsService);
    EXPECT_EQ(call("get_connection_status").value(), json(false));
    EXPECT_EQ(call("end_block").error(), kBlockNeedsService);
    // Not asked for, the start is as before.
    EXPECT_EQ(call("start_connection", {{"configJson", "{}"}, {"block", false}}).value(),
              json("Connected"));
    // The engine is connected by now, yet the answer is about the argument: types are checked
    // before the connection is consulted. A non-empty string is not taken as true.
    EXPECT_EQ(call("start_connection", {{"configJson", "{}"}, {"block", "yes"}}).error(),
              "invalid args for command start_connection: key block must be a boolean");
}

// One row of the table below: a command, the arguments as sent, and the complete error text
// expected back.
struct BadCall {
    // Also used as the GoogleTest case name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* command;
    json args;
    std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadCall& c, std::ostream* os) {
    *os << c.name;
}

// The fixture already derives from the test base, so only the parameter interface is added. Each
// row therefore gets its own new set of fakes.
class CommandsRefuse : public Commands, public testing::WithParamInterface<BadCall> {};

TEST_P(CommandsRefuse, BeforeAnyCommandBodyRuns) {
    const Result<json> result = call(GetParam().command, GetParam().args);
    // Stops the test if the call succeeded, since the next line reads the error.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GetParam().expected);
    // From here on each check watches a different effect that a command body could have had: a
    // launch, a file, a setting, a copy, a stored key.
    EXPECT_TRUE(launcher.calls.empty());
    // A start would write its configuration under this folder. That it is absent also shows that
    // opening the connection in the fixture creates nothing there.
    EXPECT_FALSE(fs::exists(temp.path() / "roaming"));
    // True is the starting value. The row that passes the string "false" would turn it off if
    // strings were converted to booleans.
    EXPECT_TRUE(app_state.minimize_on_close());
    EXPECT_TRUE(clipboard.copied.empty());
    EXPECT_TRUE(secrets.stored.empty());
}

// Null arguments act like an empty object, so that row reports a missing key, while an array is
// refused as not being an object. Command names match exactly, case included. The unknown name is
// appended to the message, so the empty name leaves a trailing space.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandsRefuse,
    testing::Values(
        BadCall{"snake_case_key",
                "start_connection",
                {{"config_json", "{}"}},
                "invalid args for command start_connection: missing key configJson"},
        BadCall{"no_args", "start_connection", json(nullptr),
                "invalid args for command start_connection: missing key configJson"},
        BadCall{"config_as_object",
                "start_connection",
                {{"configJson", {{"a", 1}}}},
                "invalid args for command start_connection: key configJson must be a string"},
        BadCall{"config_as_number",
                "start_connection",
                {{"configJson", 7}},
                "invalid args for command start_connection: key configJson must be a string"},
        BadCall{"enabled_as_string",
                "set_minimize_on_close",
                {{"enabled", "false"}},
                "invalid args for command set_minimize_on_close: key enabled must be a boolean"},
        BadCall{"enabled_missing", "set_minimize_on_close", json::object(),
                "invalid args for command set_minimize_on_close: missing key enabled"},
        BadCall{"text_as_null",
                "copy_to_clipboard",
                {{"text", nullptr}},
                "invalid args for command copy_to_clipboard: key text must be a string"},
        BadCall{"key_as_number",
                "set_account_key",
                {{"key", 1234}},
                "invalid args for command set_account_key: key key must be a string"},
        BadCall{"args_not_an_object", "copy_to_clipboard", json::array({"x"}),
                "invalid args for command copy_to_clipboard: arguments must be a JSON object"},
        BadCall{"unknown", "hide_window", json::object(), "unknown command hide_window"},
        BadCall{"wrong_case",
                "Start_Connection",
                {{"configJson", "{}"}},
                "unknown command Start_Connection"},
        BadCall{"empty_name", "", json::object(), "unknown command "}),
    [](const testing::TestParamInfo<BadCall>& info) { return info.param.name; });

TEST_F(Commands, TheConnectionStateIsTheHostsObservation) {
    // Times are in milliseconds. Before a start the state carries 7000000; once connected it
    // carries 5000000, the engine's own start time, so the value may move backwards between two
    // reads.
    EXPECT_EQ(call("get_connection_state").value(), json({{"state", "disconnected"},
                                                          {"since", 7000000},
                                                          {"error", nullptr},
                                                          {"latencyMs", nullptr},
                                                          {"reachable", true},
                                                          {"reason", nullptr},
                                                          {"blocking", false}}));
    ASSERT_TRUE(call("start_connection", {{"configJson", "{}"}}).ok());
    EXPECT_EQ(call("get_connection_state").value(), json({{"state", "connected"},
                                                          {"since", 5000000},
                                                          {"error", nullptr},
                                                          {"latencyMs", nullptr},
                                                          {"reachable", true},
                                                          {"reason", nullptr},
                                                          {"blocking", false}}));
    EXPECT_EQ(call("get_connection_status").value(), json(true));
}

// Answers that may come from another thread, collected for the test to wait on.
struct Answers {
    // Guards the list below, which replies may extend from different threads at once.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, Result<json>>> got;

    // The name is copied into the reply, which may run after the caller's string is gone. This
    // object is held by pointer, so it has to outlive every reply made from it.
    CommandDispatcher::Reply reply_for(std::string name) {
        return [this, name](const Result<json>& result) {
            std::lock_guard lock(mutex);
            got.emplace_back(name, result);
            arrived.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition looks at the count, so answers that came before the wait began are not
        // missed. After five seconds it gives up and returns false, so a lost answer fails the
        // test instead of hanging it.
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= count; });
    }
};

TEST_F(Commands, CallsThatWaitAreAnsweredLaterFromAnotherThread) {
    // Declared before the dispatcher that receives its address, so it is also destroyed after it.
    SerialQueue background;
    CommandDispatcher answering{{connection, app_state, clipboard, opener, secrets,
                                 "https://t.me/corvane_contact", &background}};
    secrets.stored["account-key"] = "1234 5678 9012 3456";
    Answers answers;
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id answered_on;
    answering.call("get_account_key", json::object(), [&](const Result<json>& result) {
        // Written before the answer is recorded under the mutex. The wait below takes the same
        // mutex, so the test thread can read the id afterwards without a lock of its own.
        answered_on = std::this_thread::get_id();
        answers.reply_for("key")(result);
    });
    answering.call("start_connection", {{"configJson", "{}"}}, answers.reply_for("start"));
    answering.call("copy_to_clipboard", {{"text", "x"}}, answers.reply_for("copy"));
    ASSERT_TRUE(answers.wait_for(3));
    // The callbacks refer to locals that are destroyed before the queue, so it is shut down while
    // they still exist. The answers are read without the lock only after this.
    background.shutdown();

    std::map<std::string, Result<json>> by_name;
    // The order of arrival is not fixed, so results are looked up by name and not by position.
    for (const auto& [name, result] : answers.got) by_name.emplace(name, result);
    EXPECT_EQ(by_name.at("key").value(), json("1234 5678 9012 3456"));
    EXPECT_NE(answered_on, caller);
    EXPECT_EQ(by_name.at("start").value(), json("Connected"));
    EXPECT_EQ(by_name.at("copy").value(), json(nullptr));
    EXPECT_EQ(launcher.calls.size(), 1u);
}

// Over the whole table: each name once, and every row refuses a missing or mistyped argument with
// the argument's key before its body runs; rows that need the start-up context are unknown names
// without one.
TEST_F(Commands, EveryRowChecksItsArgumentsBeforeItsBodyRuns) {
    std::set<std::string_view> names;
    for (const PageCommand& row : page_commands()) {
        SCOPED_TRACE(std::string(row.name));
        // Insertion reports false when the name is already in the set, which is how a duplicate
        // row shows up.
        EXPECT_TRUE(names.insert(row.name).second);
        const std::string name(row.name);
        if (row.needs_startup) {
            // The fixture's dispatcher has no start-up context, so these rows act as if they did
            // not exist and their arguments are never looked at.
            EXPECT_EQ(call(row.name).error(), "unknown command " + name);
            continue;
        }
        // Every other argument is good, so each refusal is the one argument's own.
        json good = json::object();
        for (const CommandArgument& argument : row.arguments) {
            // There is no default case, so a compiler that warns about unhandled enumerators
            // points here when an argument type is added.
            switch (argument.type) {
                case ArgumentType::String:
                    good[argument.key] = "x";
                    break;
                case ArgumentType::Boolean:
                    good[argument.key] = true;
                    break;
                case ArgumentType::OptionalInteger:
                case ArgumentType::OptionalBoolean:
                case ArgumentType::OptionalString:
                case ArgumentType::OptionalStrings:
                    // Null stands for "not given" in every optional type, so one value serves all
                    // four.
                    good[argument.key] = nullptr;
                    break;
            }
        }
        // Both helpers work on a copy, so one spoiled argument never carries over into the next
        // call.
        const auto with = [&good](const std::string& key, const json& value) {
            json args = good;
            args[key] = value;
            return args;
        };
        const auto without = [&good](const std::string& key) {
            json args = good;
            args.erase(key);
            return args;
        };
        for (const CommandArgument& argument : row.arguments) {
            const std::string key = argument.key;
            const std::string prefix = "invalid args for command " + name + ": ";
            switch (argument.type) {
                case ArgumentType::String:
                    EXPECT_EQ(call(row.name, without(key)).error(), prefix + "missing key " + key);
                    EXPECT_EQ(call(row.name, with(key, 7)).error(),
                              prefix + "key " + key + " must be a string");
                    break;
                case ArgumentType::Boolean:
                    EXPECT_EQ(call(row.name, without(key)).error(), prefix + "missing key " + key);
                    EXPECT_EQ(call(row.name, with(key, "yes")).error(),
                              prefix + "key " + key + " must be a boolean");
                    break;
                // An optional argument may be left out, so from here on only the wrong type is
                // tried and there is no check for a missing key.
                case ArgumentType::OptionalInteger:
                    EXPECT_EQ(call(row.name, with(key, "7")).error(),
                              prefix + "key " + key + " must be a whole number");
                    break;
                case ArgumentType::OptionalString:
                    EXPECT_EQ(call(row.name, with(key, 7)).error(),
                              prefix + "key " + key + " must be a string");
                    break;
                case ArgumentType::OptionalStrings:
                    // A single string is not accepted as a list of one. The next call has a good
                    // first item and a number after it, so the check must look past the first
                    // item.
                    EXPECT_EQ(call(row.name, with(key, "a")).error(),
                              prefix + "key " + key + " must be a list of strings");
                    EXPECT_EQ(call(row.name, with(key, {"a", 1})).error(),
                              prefix + "key " + key + " must be a list of strings");
                    break;
                case ArgumentType::OptionalBoolean:
                    EXPECT_EQ(call(row.name, with(key, "yes")).error(),
                              prefix + "key " + key + " must be a boolean");
                    break;
            }
        }
    }
    // Every call above carried one bad argument, so nothing may have changed. Rows without
    // arguments are not called by this loop at all.
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Disconnected);
    EXPECT_TRUE(clipboard.copied.empty());
    EXPECT_TRUE(app_state.minimize_on_close());
}

// A key nobody asked for is no error in itself. This is why the misspelled key in the table above
// is reported as the proper key missing, not as an unknown one.
TEST_F(Commands, ExtraKeysAreIgnored) {
    EXPECT_EQ(call("set_minimize_on_close", {{"enabled", false}, {"window", "main"}}).value(),
              json(nullptr));
    EXPECT_EQ(call("get_connection_status", {{"anything", 1}}).value(), json(false));
}

}  // namespace
}  // namespace corvane
