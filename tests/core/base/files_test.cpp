// The shared file rules: which files are images and videos, and the free
// name a new file gets when its own is taken.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/base/files.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

TEST(FileKinds, ExtensionsAreComparedInLowerCaseByTheLastExtension)
{
    EXPECT_TRUE(has_image_extension("a/photo.PNG"));
    EXPECT_TRUE(has_image_extension("photo.final.jpeg"));
    EXPECT_FALSE(has_image_extension("photo.webp"));
    // A bare word without a dot is a name with no extension, even when it spells one.
    EXPECT_FALSE(has_image_extension("png"));
    EXPECT_FALSE(has_image_extension("photo.png.txt"));
    EXPECT_TRUE(has_video_extension("clip.WebM"));
    EXPECT_TRUE(has_video_extension("clip.mov"));
    EXPECT_FALSE(has_video_extension("clip.mp3"));
    EXPECT_FALSE(has_video_extension("clip.png"));
}

class FreeNames : public test::TempRootTest {};

TEST_F(FreeNames, EachRuleWritesItsNumbersAndSkipsTakenOnes)
{
    // With the plain name and number 1 both taken, the default rule has to move on to 2, while the
    // free b.mp4 comes back without a number.
    test::write_text(root() / "a.mp4", "x");
    test::write_text(root() / "a (1).mp4", "x");
    EXPECT_EQ(next_free_name(root() / "b.mp4"), root() / "b.mp4");
    EXPECT_EQ(next_free_name(root() / "a.mp4"), root() / "a (2).mp4");

    // The members are, in order, the text before the number, the text after it, the digits to pad
    // to, the first and last number to try, and whether to number the name as a whole, extension
    // included.
    const FreeNameRule underscored{"_", "", 0, 2, 9999, false};
    EXPECT_EQ(next_free_name(root() / "a.mp4", underscored), root() / "a_2.mp4");
    const FreeNameRule three_digits{"_", "", 3, 1, 999, false};
    EXPECT_EQ(next_free_name(root() / "a.mp4", three_digits), root() / "a_001.mp4");

    // The dot in this folder name starts no extension. Split as a file name it would become
    // "80_30fps (1).v2".
    fs::create_directories(root() / "80_30fps.v2");
    const FreeNameRule folder{" (", ")", 0, 1, 9999, true};
    EXPECT_EQ(next_free_name(root() / "80_30fps.v2", folder), root() / "80_30fps.v2 (1)");
}

TEST_F(FreeNames, NamesPromisedEarlierAndDanglingLinksAreTaken)
{
    test::write_text(root() / "a.png", "x");
    // "a (1).png" is not on disk; only the callback knows of it, so the search must ask both.
    const std::set<fs::path> promised = {root() / "a (1).png"};
    const auto also_taken = [&](const fs::path& path) { return promised.count(path) > 0; };
    EXPECT_EQ(next_free_name(root() / "a.png", {}, also_taken), root() / "a (2).png");

    // Writing to a link whose target is gone would create the target.
    fs::create_symlink(root() / "gone.png", root() / "b.png");
    // fs::exists follows a link and answers false when the target is gone, so the check has to
    // look at the link itself.
    EXPECT_TRUE(name_taken(root() / "b.png"));
    EXPECT_EQ(next_free_name(root() / "b.png"), root() / "b (1).png");
}

TEST_F(FreeNames, NoneWhenEveryNumberIsTaken)
{
    test::write_text(root() / "p.png", "x");
    test::write_text(root() / "p_1.png", "x");
    test::write_text(root() / "p_2.png", "x");
    // The rule allows numbers 1 to 2 only, so the search ends with no name and does not go on to
    // p_3.png.
    EXPECT_EQ(next_free_name(root() / "p.png", FreeNameRule{"_", "", 0, 1, 2, false}), std::nullopt);
}

}  // namespace
}  // namespace qmr
