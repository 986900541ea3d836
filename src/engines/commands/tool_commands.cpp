/*
 * Finds the handler registered for a section and action and runs it, or answers with a failure
 * result when there is none; a handler's exceptions pass through.
 */
#include "engines/commands/tool_commands.h"

#include "core/commands/registry.h"

namespace qmr {

CommandResult execute_tool_command(SettingsStore& settings, const std::string& section, const std::string& action,
                                   const Json& parameters)
{
    if (const CommandHandler handler = find_command_handler(section, action)) {
        return handler(settings, action, parameters);
    }
    return CommandResult::failure(section, action, "Command is registered but not implemented.");
}

}  // namespace qmr
