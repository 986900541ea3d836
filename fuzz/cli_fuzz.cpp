// Splits arbitrary bytes at NUL into a command line and runs it through the
// parser and validation, then prints the result as the headless start would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/commands/execute.h"
#include "core/config/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"quillmore"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    arguments.push_back(current);
    for (const std::string& argument : arguments) {
        if (!qmr::is_valid_utf8(argument)) {
            return 0;  // the headless start refuses these before parsing
        }
    }
    const auto command = qmr::parse_cli_args(arguments);
    if (!command) {
        return 0;
    }
    if (auto refused = qmr::validate_command(command->section, command->action, command->parameters)) {
        refused->to_json();
    }
    return 0;
}
