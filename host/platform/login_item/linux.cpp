/*
 * Keeps the user's start-at-login registration as one desktop entry file in the XDG autostart
 * folder; the file's presence and contents are the whole state, and nothing is cached between
 * calls. Registering turns the program and its arguments into an Exec value, makes the folder and
 * swaps the finished file in. The query reads that file back and counts it as a registration
 * unless a line in it switches it off. The path is worked out from the environment in each
 * operation, so a changed XDG_CONFIG_HOME or HOME points later calls at a different file.
 */
#include "platform/login_item/login_item.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/app_identity.h"
#include "base/utf8.h"

namespace corvane {
namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// Characters that make the Desktop Entry rules require an argument in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes these take a backslash before them.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// Quotes go on only where needed: a b$ becomes "a b\$", while 50% becomes 50%% and stays bare. An
// empty argument has to become "", or it would vanish between the separating spaces.
std::string quote_argument(std::string_view argument) {
    std::string quoted;
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(kReserved) != argument.npos;
    if (needs_quotes)
        quoted += '"';
    for (const char c : argument) {
        if (needs_quotes && kEscapedInQuotes.find(c) != kEscapedInQuotes.npos)
            quoted += '\\';
        if (c == '%')
            quoted += '%';  // a literal percent, not a field code
        quoted += c;
    }
    if (needs_quotes)
        quoted += '"';
    return quoted;
}

// The escapes of a string value, applied after the quoting (a reader undoes them first).
std::string escape_string_value(std::string_view value) {
    // Backslashes that the quoting added are doubled here, so "a b\$" is written as "a b\\$". A
    // line break inside an argument turns into the two characters \n and cannot end the Exec line
    // early.
    std::string escaped;
    for (const char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// An empty or relative XDG_CONFIG_HOME counts as unset and falls through to HOME, so the working
// directory never decides where the entry lands.
Result<fs::path> autostart_dir() {
    if (const char* config_home = std::getenv("XDG_CONFIG_HOME");
        config_home != nullptr && fs::path(config_home).is_absolute()) {
        return fs::path(config_home) / "autostart";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return fail("could not determine the home directory: HOME is not set");
    }
    return fs::path(home) / ".config" / "autostart";
}

Result<fs::path> entry_path() {
    Result<fs::path> dir = autostart_dir();
    if (!dir.ok())
        return dir;
    return dir.value() / (std::string(kAppIdentifier) + ".desktop");
}

// A session skips an entry marked hidden (the desktop's own way of deleting it) or switched off
// in GNOME's list of start-up programs: for the user, that is no registration.
bool entry_switched_off(const std::string& contents) {
    std::istringstream lines(contents);
    bool in_main_group = false;
    for (std::string line; std::getline(lines, line);) {
        // getline leaves the carriage return of a CRLF file on the line, where it would spoil the
        // comparison with the group header.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Any other group header turns matching off again, so a Hidden=true under an action's
            // group does not count.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // Spaces around '=' are tolerated: "Hidden = true" matches like "Hidden=true". A commented
        // line keeps its '#' in the key and so matches neither name.
        const std::string_view key =
            trim_unicode_whitespace(std::string_view(line).substr(0, equals));
        const std::string_view value =
            trim_unicode_whitespace(std::string_view(line).substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return true;
        }
    }
    return false;
}

// Written beside the entry and renamed over it, so a session never reads half an entry.
Result<void> replace_file(const fs::path& path, const std::string& contents) {
    // The temporary file shares the entry's folder, which keeps the rename within one file system,
    // where it replaces the old entry in one step.
    const fs::path temporary = path.parent_path() / (path.filename().string() + ".new");
    {
        // Streams report failure without a cause, so errno is cleared first: a leftover value from
        // an earlier call must not be taken for this one's. If it is still 0 after a failure, EIO
        // stands in.
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(errno_text(errno != 0 ? errno : EIO));
        out << contents;
        // Buffered bytes are pushed out before the check, so a full disk shows up here, while the
        // old entry is still in place. The stream itself closes at the end of this block, ahead of
        // the rename.
        out.flush();
        if (!out) {
            const int error = errno != 0 ? errno : EIO;
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return fail(errno_text(error));
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(ec.message());
    }
    return {};
}

class XdgAutostart final : public LoginItem {
  public:
    Result<void> register_program(const fs::path& executable,
                                  const std::vector<std::string>& arguments) override {
        if (!executable.is_absolute())
            return fail(kNoProgramPath);
        // The Exec value is built before the disk is touched, so a text that is not UTF-8 leaves
        // any existing entry as it was.
        const Result<std::string> exec = desktop_entry_exec(executable, arguments);
        if (!exec.ok())
            return fail(exec.error());
        const Result<fs::path> path = entry_path();
        if (!path.ok())
            return fail(path.error());
        std::error_code ec;
        fs::create_directories(path.value().parent_path(), ec);
        if (ec)
            return fail(ec.message());
        // The file is written whole rather than edited, so a Hidden=true or a switched-off mark
        // from before is gone after registering again.
        return replace_file(path.value(),
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Corvane\n"
                            "Comment=Corvane (By Halvorn)\n"
                            "Exec=" +
                                exec.value() +
                                "\n"
                                "Icon=corvane\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n");
    }

    Result<void> unregister() override {
        const Result<fs::path> path = entry_path();
        if (!path.ok())
            return fail(path.error());
        std::error_code ec;
        // For an entry that does not exist, remove returns false and leaves ec clear, so
        // unregistering twice succeeds.
        fs::remove(path.value(), ec);
        if (ec)
            return fail(ec.message());
        return {};
    }

    Result<bool> is_registered() override {
        const Result<fs::path> path = entry_path();
        if (!path.ok())
            return fail(path.error());
        errno = 0;
        std::ifstream in(path.value(), std::ios::binary);
        if (!in) {
            // No file, or a path component that is not a folder, means no registration. Other
            // causes, such as denied permission, are reported as errors instead of a misleading
            // "no".
            if (errno == ENOENT || errno == ENOTDIR)
                return false;
            return fail(errno_text(errno != 0 ? errno : EIO));
        }
        const std::string contents{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
        return !entry_switched_off(contents);
    }

  private:
    static constexpr const char* kNoProgramPath =
        "Не удалось определить путь к программе для автозапуска.";
};

}  // namespace

Result<std::string> desktop_entry_exec(const fs::path& executable,
                                       const std::vector<std::string>& arguments) {
    const std::string& program = executable.native();
    if (!is_valid_utf8(program))
        return fail("Путь к программе не в UTF-8: автозапуск с ним невозможен.");
    std::string exec = quote_argument(program);
    for (const std::string& argument : arguments) {
        if (!is_valid_utf8(argument))
            return fail("Аргумент автозапуска не в UTF-8.");
        exec += ' ';
        exec += quote_argument(argument);
    }
    // Escaping comes last and covers the joined line, because a reader undoes it first and only
    // then splits the arguments at the quotes.
    return escape_string_value(exec);
}

std::unique_ptr<LoginItem> make_login_item() {
    return std::make_unique<XdgAutostart>();
}

}  // namespace corvane
