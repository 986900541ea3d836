// The Image Effect tab's batch run: two images at a time, the same bytes as
// one at a time, and a stop that removes the run's files.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "core/base/cancel.h"
#include "engines/image_effect/effect_batch.h"
#include "engines/image_effect/image_effects.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Runs the batch on small generated pictures and judges it by what it reports and by what it
// leaves on disk. Each test creates its inputs under root(), passes the context of a Run to
// run_effect_batch and then reads the collected progress and log. Where the fate of the output
// files matters, an atomic BatchFiles starts as running and must hold the outcome when the call
// ends, also when it ends by an exception.
class EffectBatchTest : public test::TempRootTest {
protected:
    // Pictures of different content and size, so that they finish out of order.
    std::vector<fs::path> make_images(int count)
    {
        std::vector<fs::path> paths;
        fs::create_directories(root() / "in");
        for (int i = 0; i < count; ++i) {
            // The width repeats after four pictures but the height grows with each one, from 60x40
            // to 97x63 and on, so no two have the same size.
            QImage image(60 + 37 * (i % 4), 40 + 23 * i, QImage::Format_RGB888);
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    image.setPixel(x, y, qRgb((x * 7 + i * 40) & 255, (y * 5 + x) & 255, (x * y + i) & 255));
                }
            }
            // Every third picture is a BMP, so a run of seven mixes both formats, with numbers 2
            // and 5 as BMP.
            const fs::path path = root() / "in" / ("img" + std::to_string(i) + (i % 3 == 2 ? ".bmp" : ".png"));
            EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
            paths.push_back(path);
        }
        return paths;
    }

    // The context is built from cancel and from lambdas that hold this, so it is declared after
    // the members it uses, and a Run has to stay where it was created.
    struct Run {
        std::vector<std::string> progress;
        std::vector<std::string> log;
        std::mutex mutex;
        CancelFlag cancel;
        JobContext context{cancel,
                           [this](const std::string& line) {
                               // Images are processed two at a time, so the callbacks may come
                               // from different threads; one mutex guards both lists.
                               std::lock_guard lock(mutex);
                               log.push_back(line);
                           },
                           [this](int value, const std::string& text) {
                               std::lock_guard lock(mutex);
                               progress.push_back(std::to_string(value) + " " + text);
                           }};
    };

    // Every deterministic effect; grain would differ from run to run.
    static EffectValues graded() { return EffectValues{30, 0, -4, 6, 55, 12, -9, 20}; }
};

TEST_F(EffectBatchTest, WritesTheSameBytesAsOneAtATime)
{
    const std::vector<fs::path> images = make_images(7);
    Run run;
    std::atomic<BatchFiles> files{BatchFiles::running};
    const std::string result =
        run_effect_batch({images, graded(), root() / "in" / "Effect applied"}, run.context, &files);
    EXPECT_EQ(result, "PROCESS COMPLETE");
    EXPECT_EQ(files.load(), BatchFiles::kept);
    // The number counts finished images, whichever they are, so the order is fixed even when the
    // images overtake each other. Percentages are cut, not rounded: 600 / 7 = 85.7 gives 85.
    EXPECT_EQ(run.progress,
              (std::vector<std::string>{"14 Processed 1/7", "28 Processed 2/7", "42 Processed 3/7", "57 Processed 4/7",
                                        "71 Processed 5/7", "85 Processed 6/7", "100 Processed 7/7"}));
    // The order of the log lines depends on which image finishes first, so only their number and
    // presence are checked.
    ASSERT_EQ(run.log.size(), 7u);
    for (const fs::path& image : images) {
        const fs::path alone = root() / "alone" / image.filename();
        apply_effects(image, alone, graded());
        const fs::path batched = root() / "in" / "Effect applied" / image.filename();
        EXPECT_EQ(test::read_text(batched), test::read_text(alone)) << image.filename();
        EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Processed " + image.filename().string()), run.log.end());
    }
}

TEST_F(EffectBatchTest, OneImageNamesItsOutput)
{
    const std::vector<fs::path> images = make_images(1);
    Run run;
    // With a single image the result names the file instead of only reporting completion. The
    // pointer for the file state can be left out.
    EXPECT_EQ(run_effect_batch({images, graded(), root() / "out"}, run.context),
              "PROCESS COMPLETE: " + (root() / "out" / "img0.png").string());
    EXPECT_EQ(run.progress, std::vector<std::string>{"100 Processed 1/1"});
}

TEST_F(EffectBatchTest, EmptySnapshotsFail)
{
    Run run;
    // The inner catch checks the message and throws again, so that EXPECT_THROW can check the
    // type.
    EXPECT_THROW(
        {
            try {
                run_effect_batch({{}, graded(), root() / "out"}, run.context);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "No images found.");
                throw;
            }
        },
        std::runtime_error);
    try {
        // Here there is an image but the output path is empty, so the second check is the one that
        // answers.
        run_effect_batch({make_images(1), graded(), {}}, run.context);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No output folder selected.");
    }
}

// A stop that comes while the last image is written still counts: the run
// is reported as cancelled and its files are gone, an older file beside
// them stays.
TEST_F(EffectBatchTest, AStopDuringTheLastImageRemovesEveryFile)
{
    const std::vector<fs::path> images = make_images(4);
    const fs::path out = root() / "in" / "Effect applied";
    test::write_text(out / "earlier.txt", "kept");
    Run run;
    int finished = 0;
    // Takes the place of the callback that Run installed, so run.progress stays empty in this
    // test.
    run.context.progress = [&](int, const std::string&) {
        // Progress comes once per finished image, so the fourth call means that all four files are
        // written and only the end of the run is left.
        if (++finished == 4) {
            run.cancel.set();  // after the last file, before the run's end
        }
    };
    std::atomic<BatchFiles> files{BatchFiles::running};
    try {
        run_effect_batch({images, graded(), out}, run.context, &files);
        FAIL() << "the run ended as complete";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    EXPECT_EQ(files.load(), BatchFiles::removed);
    for (const fs::path& image : images) {
        EXPECT_FALSE(fs::exists(out / image.filename()));
    }
    EXPECT_TRUE(fs::exists(out / "earlier.txt"));
    // Without anything else in it, the folder goes too.
    fs::remove(out / "earlier.txt");
    // The first run had to leave the folder because of earlier.txt, so it is now there but empty.
    // This run is cancelled before it starts: it reports no progress and still removes the folder.
    Run again;
    again.cancel.set();
    EXPECT_THROW(run_effect_batch({images, graded(), out}, again.context), std::runtime_error);
    EXPECT_TRUE(again.progress.empty());
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(EffectBatchTest, AFailingImageStopsTheRunAndKeepsEarlierOutputs)
{
    std::vector<fs::path> images = make_images(2);
    test::write_text(root() / "in" / "broken.png", "not a picture");
    // The broken file goes between the two good ones, so img0 comes before it in the list.
    images.insert(images.begin() + 1, root() / "in" / "broken.png");
    Run run;
    std::atomic<BatchFiles> files{BatchFiles::running};
    try {
        run_effect_batch({images, graded(), root() / "out"}, run.context, &files);
        FAIL();
    } catch (const std::runtime_error& error) {
        // Only the start of the message is compared, as a prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Cannot read the image ", 0), 0u) << error.what();
    }
    // Unlike a stop, a failure keeps what was already written. Nothing is asserted about img1,
    // since with two images at a time it may or may not have been started.
    EXPECT_EQ(files.load(), BatchFiles::partial);
    EXPECT_TRUE(fs::exists(root() / "out" / "img0.png"));
    EXPECT_FALSE(fs::exists(root() / "out" / "broken.png"));
}

}  // namespace
}  // namespace qmr
