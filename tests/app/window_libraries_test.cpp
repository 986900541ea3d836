// What a window start maps: the web engine of the 3D OpenPose Kit comes in
// with that tab's first show (tests/ui/tabs/openpose_3d_tab_test.cpp), never
// with the window itself.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class WindowLibraries : public test::TempRootTest {
protected:
    std::string run_log() const
    {
        std::string text;
        for (const auto& entry : fs::directory_iterator(resources() / "logs")) {
            if (entry.path().filename().string().rfind("quillmore_", 0) == 0) {
                text = test::read_text(entry.path());
            }
        }
        return text;
    }
};

TEST_F(WindowLibraries, StartMapsNoWebEngine)
{
    // The window runs until it is closed; the time limit ends it.
    const auto output =
        test::run_program("/usr/bin/timeout", {"4", QMR_EXECUTABLE},
                          {{"QMR_APP_ROOT", root().string()}, {"QT_QPA_PLATFORM", "offscreen"}, {"LD_DEBUG", "libs"}});
    EXPECT_EQ(output.exit_code, 124);
    const std::string log = run_log();
    ASSERT_NE(log.find("main window shown"), std::string::npos) << log;
    // The window (with the 3D OpenPose Kit tab made, not shown) is up...
    EXPECT_NE(output.err.find("libquillmore_ui.so"), std::string::npos) << "LD_DEBUG output missing";
    // ...and neither the web view library nor the web engine came with it.
    EXPECT_EQ(output.err.find("libquillmore_webview.so"), std::string::npos);
    EXPECT_EQ(output.err.find("libQt6WebEngine"), std::string::npos);
}

}  // namespace
}  // namespace qmr
