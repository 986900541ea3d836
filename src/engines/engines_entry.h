#pragma once

// The entry of the engines library. The section units of engines/commands/
// register their handlers as the library loads; this marks the engines as
// present, so that no command loads the library a second time. The
// dispatcher calls it after loading the library; a program or test that links
// the engines calls it itself.
extern "C" void qmr_use_engines();
