// The entry of the engines library: the program loads it for the commands
// whose engines need Qt, the network or image libraries.

#include <QtGlobal>

#include "core/commands/execute.h"
#include "engines/commands/tool_commands.h"

extern "C" Q_DECL_EXPORT qmr::ToolCommandRunner qmr_engines_command_runner() { return &qmr::execute_tool_command; }
