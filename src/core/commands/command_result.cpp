/*
 * Builds command results and turns them into JSON. The failure and ok factories fill in the
 * outcome and its three texts and leave the other members at their defaults for the caller to
 * complete; to_json prints what to_object assembles.
 */
#include "core/commands/command_result.h"

namespace qmr {

Json CommandResult::to_object() const
{
    Json object = Json::object();
    object["success"] = success;
    object["section"] = section;
    object["action"] = action;
    object["message"] = message;
    object["missing_required_parameters"] = missing_required_parameters;
    object["warnings"] = warnings;
    object["output_files"] = output_files;
    // Anything other than an object, such as null or an array put there by a handler, goes out as
    // an empty object, so a reader can rely on the type.
    object["updated_settings"] = updated_settings.is_object() ? updated_settings : Json::object();
    object["next_required_action"] = next_required_action;
    object["data"] = data.is_object() ? data : Json::object();
    return object;
}

std::string CommandResult::to_json() const { return to_json_text(to_object()); }

CommandResult CommandResult::failure(std::string section, std::string action, std::string message)
{
    CommandResult result;
    result.success = false;
    result.section = std::move(section);
    result.action = std::move(action);
    result.message = std::move(message);
    return result;
}

CommandResult CommandResult::ok(std::string section, std::string action, std::string message)
{
    CommandResult result = failure(std::move(section), std::move(action), std::move(message));
    result.success = true;
    return result;
}

}  // namespace qmr
