// The entry of the tools library: the program loads it for the commands
// whose engines need Qt, the network or image libraries.

#include <QtGlobal>

#include "commands/execute.h"
#include "commands/tool_commands.h"

extern "C" Q_DECL_EXPORT qmr::ToolCommandRunner qmr_tools_command_runner()
{
    return &qmr::execute_tool_command;
}
