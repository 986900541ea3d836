#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "core/config/paths.h"

namespace qmr::test {

// Gives each test its own application root through QMR_APP_ROOT, so that
// nothing a test does reaches another test or the developer's own files.
class TempRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = std::filesystem::path(dir_.path().toStdString());
        ::setenv("QMR_APP_ROOT", root_.c_str(), 1);
        reload_layout_for_tests();
    }

    void TearDown() override
    {
        ::unsetenv("QMR_APP_ROOT");
        reload_layout_for_tests();
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path resources() const { return root_ / "QMR resources"; }

private:
    QTemporaryDir dir_;
    std::filesystem::path root_;
};

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace qmr::test
