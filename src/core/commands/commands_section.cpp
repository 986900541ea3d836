// `commands schema`: every registered command and its parameters.

#include "core/commands/command_result.h"
#include "core/commands/registry.h"

namespace qmr {

namespace {

CommandResult schema_command(SettingsStore&, const std::string& action, const Json&)
{
    CommandResult result = CommandResult::ok("commands", action, "Command schema returned.");
    result.data = command_schema_json();
    return result;
}

const CommandRegistration SCHEMA("commands", "schema", schema_command);

}  // namespace

}  // namespace qmr
