/*
 * Reads or writes one setting from the command line, with a single handler registered for both get
 * and set. The key text is split into section and key, removed keys are refused, and then the
 * store is asked or changed. Values of secret keys are redacted in the result, while the store
 * receives them in full.
 */
#include "core/commands/command_result.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/settings.h"

namespace qmr {

namespace {

constexpr const char* REMOVED_KEYS[] = {"openai_api_key", "openai_model"};

// Matches anywhere in the key, so "api_key" and "my_api_key_2" both count.
bool is_secret(const std::string& key) { return key.find("api_key") != std::string::npos; }

Json redacted(const Json& value) { return redact(parameter_text(value)); }

CommandResult settings_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const std::string key_text = parameter_text(parameters.value("key", Json()));
    std::string section = "settings";
    std::string key = key_text;
    // Splits at the first dot only: "a.b.c" gives section "a" and key "b.c", and "theme" stays in
    // section "settings".
    if (const auto dot = key_text.find('.'); dot != std::string::npos) {
        section = key_text.substr(0, dot);
        key = key_text.substr(dot + 1);
    }
    // Checked after the split, so "openai_model" and "settings.openai_model" are both refused, for
    // get as for set.
    if (section == "settings") {
        for (const char* removed : REMOVED_KEYS) {
            if (key == removed) {
                return CommandResult::failure("settings", action, "This setting has been removed from Quillmore.");
            }
        }
    }
    if (action == "get") {
        Json value = settings.get(section, key, nullptr);
        if (is_secret(key)) {
            value = redacted(value);
        }
        CommandResult result = CommandResult::ok("settings", action, "Setting returned.");
        result.data["key"] = key_text;
        result.data["value"] = std::move(value);
        return result;
    }
    // Stored exactly as given: text from the command line, true for a bare flag.
    const Json value = parameters.value("value", Json());
    settings.set(section, key, value);
    CommandResult result = CommandResult::ok("settings", action, "Setting updated.");
    // Echoes the key as it was typed, section prefix included.
    result.updated_settings[key_text] = is_secret(key) ? redacted(value) : value;
    return result;
}

const CommandRegistration GET("settings", "get", settings_command);
const CommandRegistration SET("settings", "set", settings_command);

}  // namespace

}  // namespace qmr
