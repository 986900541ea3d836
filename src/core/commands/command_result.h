#pragma once

#include <string>
#include <vector>

#include "core/config/json_io.h"

namespace qmr {

// The one result every headless command prints.
struct CommandResult {
    bool success = false;
    std::string section;
    std::string action;
    std::string message;
    std::vector<std::string> missing_required_parameters;
    std::vector<std::string> warnings;
    std::vector<std::string> output_files;
    Json updated_settings = Json::object();
    std::string next_required_action;
    Json data = Json::object();

    // All ten members in their fixed order.
    Json to_object() const;
    // The object as pretty JSON text without a final line feed.
    std::string to_json() const;

    static CommandResult failure(std::string section, std::string action, std::string message);
    static CommandResult ok(std::string section, std::string action, std::string message);
};

// Raised by handlers for a failure whose text is the whole user-facing message.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qmr
