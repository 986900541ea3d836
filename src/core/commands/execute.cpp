/*
 * Takes a headless command from its arguments to its result. parse_cli_args turns the command line
 * into a section, an action and parameters; execute_command has them checked against the schema,
 * finds the handler, runs it and adds the warnings the settings store has gathered. A handler that
 * lives in the engines library may not be registered yet, so the lookup loads that library on
 * demand and then looks again. execute_command_set feeds the same path from a JSON list.
 */
#include "core/commands/execute.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "core/base/platform.h"
#include "core/commands/registry.h"
#include "core/config/settings.h"

namespace qmr {

namespace {

// Atomic because mark_engines_loaded may set it on one thread while a command on another reads it.
std::atomic<bool> engines_loaded{false};

}  // namespace

void mark_engines_loaded() { engines_loaded.store(true); }

// Entry 0 is the program itself, so the section and action are entries 1 and 2 and the options
// start at 3. Option values are stored as text: "--width 640" gives the string "640", and turning
// it into a number is left to whoever reads it.
std::optional<CliCommand> parse_cli_args(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 3) {
        return std::nullopt;
    }
    CliCommand command;
    command.section = arguments[1];
    command.action = arguments[2];
    const auto is_name = [](const std::string& token) { return token.rfind("--", 0) == 0; };
    std::size_t i = 3;
    while (i < arguments.size()) {
        const std::string& token = arguments[i];
        if (!is_name(token)) {
            ++i;
            continue;
        }
        std::string name = token.substr(2);
        // Only the name is rewritten; hyphens inside a value stay as typed.
        std::replace(name.begin(), name.end(), '-', '_');
        // A value cannot itself start with "--", but "-5" is accepted as one. For example,
        // "--dry-run --path a.json" gives dry_run = true and path = "a.json": the first name
        // advances by one entry, the second by two.
        if (i + 1 >= arguments.size() || is_name(arguments[i + 1])) {
            command.parameters[name] = true;
            i += 1;
        } else {
            command.parameters[name] = arguments[i + 1];
            i += 2;
        }
    }
    return command;
}

std::string parameter_text(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "";
    }
    // Numbers, flags, arrays and objects come out as compact JSON, so 12 becomes "12" and true
    // becomes "true".
    return value.dump();
}

std::string redact(const std::string& text)
{
    const std::size_t length = utf8_length(text);
    if (length == 0) {
        return "";
    }
    // With eight characters or fewer, the first and last four would together show the whole text.
    // At nine, "abcdefghi" gives "abcd...fghi" and hides one.
    if (length <= 8) {
        return "***";
    }
    return utf8_head(text, 4) + "..." + utf8_tail(text, 4);
}

namespace {

std::string join(const std::vector<std::string>& items, const std::string& separator)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i ? separator : "") + items[i];
    }
    return text;
}

// Null and empty text count as not given, while false and 0 count as given, so a required
// parameter may hold them.
bool is_absent(const Json& parameters, const std::string& name)
{
    const auto found = parameters.find(name);
    if (found == parameters.end() || found->is_null()) {
        return true;
    }
    return found->is_string() && found->get_ref<const std::string&>().empty();
}

// The engines register their handlers when their library is loaded; the
// first command that needs them loads it.
CommandHandler engines_handler(const std::string& section, const std::string& action)
{
    // This function does not set the flag itself; that happens through mark_engines_loaded. While
    // it is unset, each call here asks for the library and runs its entry again.
    if (!engines_loaded.load()) {
        std::string error;
        using EnginesEntry = void (*)();
        auto entry = reinterpret_cast<EnginesEntry>(
            platform::load_program_library("quillmore_engines", "qmr_use_engines", error));
        if (!entry) {
            throw std::runtime_error("Cannot load the engines library: " + error);
        }
        entry();
    }
    // The lookup has to come after the entry call, since the handler may have been registered only
    // by it. It can still come back empty, which the caller reports.
    return find_command_handler(section, action);
}

}  // namespace

std::optional<CommandResult> validate_command(const std::string& section, const std::string& action,
                                              const Json& parameters)
{
    const CommandSchema* schema = find_command(section, action);
    if (!schema) {
        CommandResult result = CommandResult::failure(section, action, "Unknown command.");
        result.next_required_action = "Use commands schema to list commands.";
        return result;
    }
    // The conditional yields a temporary, and binding it to a const reference keeps it alive until
    // the function ends.
    const Json& given = parameters.is_object() ? parameters : Json::object();
    std::vector<std::string> missing;
    std::vector<std::string> accepted;
    for (const CommandParameter& parameter : schema->parameters) {
        // Optional names are collected too, because the message lists everything the command
        // takes. For encode_brand run without video_path it names that one as missing and all five
        // as accepted.
        accepted.push_back(parameter.name);
        if (parameter.required && is_absent(given, parameter.name)) {
            missing.push_back(parameter.name);
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    CommandResult result = CommandResult::failure(
        section, action,
        "Missing required parameter(s): " + join(missing, ", ") +
            ". Accepted parameters: " + (accepted.empty() ? std::string("none") : join(accepted, ", ")) + ".");
    result.missing_required_parameters = missing;
    result.next_required_action = "Provide: " + join(missing, ", ");
    return result;
}

namespace {

CommandResult dispatch_command(SettingsStore& settings, const std::string& section, const std::string& action,
                               const Json& parameters)
{
    try {
        if (auto refused = validate_command(section, action, parameters)) {
            return *refused;
        }
        const Json& given = parameters.is_object() ? parameters : Json::object();
        CommandHandler handler = find_command_handler(section, action);
        // find_command cannot return null here: validate_command has already refused any pair that
        // is not in the schema. Keep that check first, or this dereference loses its guard.
        if (!handler && find_command(section, action)->home == CommandHome::engines) {
            handler = engines_handler(section, action);
        }
        if (!handler) {
            return CommandResult::failure(section, action, "Command is registered but not implemented.");
        }
        CommandResult result = handler(settings, action, given);
        // Whatever the handler wrote into these two is replaced, so a result carries the names it
        // was called with.
        result.section = section;
        result.action = action;
        return result;
    } catch (const std::exception& error) {
        return CommandResult::failure(section, action, error.what());
    } catch (...) {
        return CommandResult::failure(section, action, "The command failed for an unknown reason.");
    }
}

}  // namespace

CommandResult execute_command(SettingsStore& settings, const std::string& section, const std::string& action,
                              const Json& parameters)
{
    // Dispatch comes first so that warnings raised by this command's own saves are in its result;
    // they are attached to failures as well.
    CommandResult result = dispatch_command(settings, section, action, parameters);
    // A save over a settings file that could not be loaded kept it aside.
    for (std::string& warning : settings.take_warnings()) {
        result.warnings.push_back(std::move(warning));
    }
    return result;
}

std::vector<CommandResult> execute_command_set(SettingsStore& settings, const Json& command_set)
{
    std::vector<CommandResult> results;
    // A document without a "commands" key gives an empty list, whereas a key that holds something
    // other than an array gives one failure entry.
    if (!command_set.is_object() || !command_set.contains("commands")) {
        return results;
    }
    const Json& commands = command_set["commands"];
    if (!commands.is_array()) {
        results.push_back(CommandResult::failure("commands", "execute", "Command set must contain a commands array."));
        return results;
    }
    for (const Json& item : commands) {
        if (!item.is_object()) {
            results.push_back(CommandResult::failure("unknown", "unknown", "Command item must be an object."));
            continue;
        }
        // A missing section or action reads as empty text, which matches no schema entry and so
        // ends as "Unknown command."
        const auto text_of = [&item](const char* name) {
            const auto found = item.find(name);
            return found == item.end() ? std::string() : parameter_text(*found);
        };
        const auto parameters = item.find("parameters");
        results.push_back(
            execute_command(settings, text_of("section"), text_of("action"),
                            parameters != item.end() && parameters->is_object() ? *parameters : Json::object()));
        // The failed result is already in the list, so it is the last entry and the caller can see
        // where the run stopped.
        if (!results.back().success) {
            break;
        }
    }
    return results;
}

}  // namespace qmr
