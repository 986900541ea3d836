// The entry of the tools library: the program loads it for the commands
// whose engines need Qt, the network or image libraries.

#include <QtGlobal>

extern "C" Q_DECL_EXPORT int qmr_tools_version()
{
    return 1;
}
