// The Organizer's model on real files: classification with real ffprobe,
// roots, cache keys, the thumbnail cache and its index, and the remembered
// probe answers.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <QImageReader>

#include "core/base/platform.h"
#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "engines/media/process.h"
#include "engines/organizer/case_fold.h"
#include "engines/organizer/organizer.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Runs the organizer's functions on real clips, pictures and text files built in a temporary root,
// then checks the returned lists and what is left on disk. The helpers make the inputs and put a
// counting ffprobe into the resources bin folder, so a test can prove that an answer came from
// memory and not from a new run. Three kinds of state on disk link the calls: remembered probe
// answers for a folder, thumbnails named after a cache key, and an index that ties videos to
// thumbnails. Many tests therefore list or generate first, then change a file, its time or a state
// file, and call again to see what was kept, redone or dropped.
class Organizer : public test::TempRootTest {
protected:
    // Existing folders are accepted, so a test may ask for the same name twice and get the same
    // path.
    fs::path folder(const std::string& name)
    {
        const fs::path path = root() / name;
        fs::create_directories(path);
        return path;
    }
    // ffmpeg draws its built-in test pattern at 10 frames per second and picks the container from
    // the extension of the path. The listing tests rely on the defaults: 64x48 and 10 fps come
    // back as the probed facts.
    static void clip(const fs::path& path, double seconds, const std::string& size = "64x48")
    {
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10", "-t",
                                 seconds, "-pix_fmt", "yuv420p", path}));
    }
    // Qt picks the format from the extension, in either letter case. ASSERT_TRUE needs a void
    // function and, on failure, leaves just this helper: the test is marked as failed but runs on.
    static void picture(const fs::path& path, int width = 40, int height = 30)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
    }
    fs::path cache() const { return layout().ORGANIZER_CACHE_DIR; }
    // Puts a stand-in ffprobe into the resources bin folder that counts its
    // runs in `ffprobe-runs` and then runs the real one.
    fs::path counting_ffprobe()
    {
        const fs::path bin = resources() / "bin";
        const fs::path counter = root() / "ffprobe-runs";
        // The line is written before the real program starts, so a probe that fails is counted
        // too. exec hands over all arguments and lets output and exit code through unchanged; the
        // bare name ffprobe is looked up on PATH.
        test::write_text(bin / "ffprobe", "#!/bin/sh\necho run >> '" + counter.string() + "'\nexec ffprobe \"$@\"\n");
        // Without the execute permission the script could not be started as a program.
        fs::permissions(bin / "ffprobe", fs::perms::owner_all);
        return counter;
    }
    std::size_t runs_counted() const
    {
        const std::string text = test::read_text(root() / "ffprobe-runs");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    static void touch_later(const fs::path& path)
    {
        // Moves the time without touching the content, which is enough to make a file count as
        // changed. Five seconds also show on file systems that store times coarsely.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    }
    // Joins name and kind into one text, such as "b.MP4 video", and keeps the order of the list,
    // so one comparison checks names, kinds and sorting together.
    static std::vector<std::string> names_and_kinds(const std::vector<OrganizerFile>& files)
    {
        std::vector<std::string> out;
        for (const OrganizerFile& file : files) {
            out.push_back(file.path.filename().string() + " " + file.kind);
        }
        return out;
    }
    // The folder of the classification case.
    fs::path mixed_folder()
    {
        const fs::path mixed = folder("mixed");
        clip(mixed / "b.MP4", 1.0);
        picture(mixed / "A.png");
        test::write_text(mixed / "notes.txt", "not a video\n");
        // An image name with text inside: the extension alone must not make it an image.
        test::write_text(mixed / "broken.png", "not an image inside\n");
        // A subfolder must not show up in the listing, which is why MIXED_LISTING has four entries
        // for five things in the folder.
        fs::create_directories(mixed / "sub");
        return mixed;
    }
};

const std::vector<std::string> MIXED_LISTING = {"A.png image", "b.MP4 video", "broken.png file", "notes.txt file"};

// --- names and paths ---

struct FoldCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string text;
    std::string folded;
};

class CaseFolding : public testing::TestWithParam<FoldCase> {};

TEST_P(CaseFolding, FoldsFully) { EXPECT_EQ(case_fold(GetParam().text), GetParam().folded); }

INSTANTIATE_TEST_SUITE_P(Cases, CaseFolding,
                         testing::Values(FoldCase{"ascii", "C:\\Renders\\Clip.MP4", "c:\\renders\\clip.mp4"},
                                         FoldCase{"sharp_s",
                                                  "Stra\xC3\x9F"
                                                  "e",
                                                  "strasse"},
                                         FoldCase{"capital_sharp_s", "\xE1\xBA\x9E", "ss"},
                                         FoldCase{"dotted_capital_i", "\xC4\xB0", "i\xCC\x87"},
                                         FoldCase{"ligature", "\xEF\xAC\x81le", "file"},
                                         FoldCase{"final_sigma", "\xCE\xA3\xCE\xBF\xCF\x82",
                                                  "\xCF\x83\xCE\xBF\xCF\x83"},
                                         FoldCase{"astral", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
                                         FoldCase{"not_utf8_kept",
                                                  "A\xFF"
                                                  "B",
                                                  "a\xFF"
                                                  "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Organizer, NormalizedPathsOfOneFolderCompareEqual)
{
    const fs::path renders = folder("Renders");
    fs::create_directories(renders / "inner");
    // The link must lead to the same text as its target, so normalizing has to follow links and
    // not just tidy the text.
    fs::create_directory_symlink(renders, root() / "link");
    const std::string expected = normalized_path(renders);
    EXPECT_EQ(expected, path_comparison_text(renders.string()));
    // RENDERS does not exist where case counts, yet the ".." behind it cancels it. What is left is
    // Renders/inner/.., which is Renders again.
    EXPECT_EQ(normalized_path(root() / "RENDERS" / ".." / "Renders" / "inner" / ".."), expected);
    EXPECT_EQ(normalized_path(root() / "link"), expected);
    EXPECT_EQ(normalized_path(renders.string() + "/"), expected);
    // A path that does not exist still gets a comparable text instead of an error.
    EXPECT_EQ(normalized_path(root() / "missing" / "x.mp4"),
              path_comparison_text((root() / "missing" / "x.mp4").string()));
    // The working folder belongs to the whole process, so it is put back after the relative path
    // is checked; later tests would otherwise start inside this test's root.
    const fs::path before = fs::current_path();
    fs::current_path(root());
    EXPECT_EQ(normalized_path("Renders"), expected);
    fs::current_path(before);
    EXPECT_EQ(expand_home("~/x"), fs::path(std::getenv("HOME")) / "x");
}

TEST_F(Organizer, UniqueRootsKeepTheFirstFormOfEachFolder)
{
    const fs::path renders = folder("Renders");
    const fs::path other = folder("Other");
    // Blank and empty texts are dropped. Other comes first with a trailing slash and then as
    // "Other/.", and Renders comes back by way of "..": each folder stays once, at the place of
    // its first form, and the slash is gone from the result.
    EXPECT_EQ(unique_roots({renders.string(), "  ", "", other.string() + "/", (other / ".").string(),
                            (renders / ".." / "Renders").string()}),
              (std::vector<std::string>{renders.string(), other.string()}));
}

// Two texts that differ only in case are one folder where the file system
// ignores case, and two folders elsewhere.
TEST_F(Organizer, RootsThatDifferInCaseAreOneFolderOnlyWhereTheSystemSaysSo)
{
    const fs::path renders = folder("Renders");
    const std::string twin = (root() / "renders").string() + "/";
    if (platform::IS_WINDOWS) {
        EXPECT_EQ(unique_roots({renders.string(), twin}), (std::vector<std::string>{renders.string()}));
        EXPECT_EQ(normalized_path(twin), normalized_path(renders));
        return;
    }
    // The second folder has to exist here, so that the two texts stand for two real folders. The
    // slash at the end of the twin is dropped as well.
    folder("renders");
    EXPECT_EQ(unique_roots({renders.string(), twin}),
              (std::vector<std::string>{renders.string(), (root() / "renders").string()}));
    EXPECT_NE(normalized_path(twin), normalized_path(renders));
}

// A video and another file whose names differ only in case, of one size and
// one time: each keeps its own answer, remembered or not, and its own
// thumbnail.
TEST_F(Organizer, FilesThatDifferInCaseKeepTheirOwnAnswers)
{
    if (platform::IS_WINDOWS) {
        GTEST_SKIP() << "one file on this system";
    }
    const fs::path twins = folder("twins");
    clip(twins / "clip.mp4", 1.0);
    // The buffer gets exactly the size of the clip, so that size cannot tell the two files apart.
    std::string noise(static_cast<std::size_t>(fs::file_size(twins / "clip.mp4")), '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        // Gives the same scattered bytes on each run. Byte 0 is 0; byte 1 is 187, since 2654435761
        // >> 13 is 324027 and the cast keeps its low eight bits.
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    test::write_text(twins / "CLIP.mp4", noise);
    // This comes after both files are written, since a later write would set a new time. With
    // equal size and time, the letter case of the name is all that separates the remembered
    // answers.
    fs::last_write_time(twins / "CLIP.mp4", fs::last_write_time(twins / "clip.mp4"));
    // The folded names are equal, so the tie has to be settled in a fixed way: the capitals come
    // first.
    const std::vector<std::string> expected = {"CLIP.mp4 file", "clip.mp4 video"};
    EXPECT_EQ(names_and_kinds(list_folder_files(twins)), expected);
    EXPECT_EQ(names_and_kinds(list_folder_files(twins)), expected);  // from the remembered answers
    EXPECT_NE(thumbnail_path(twins / "clip.mp4"), thumbnail_path(twins / "CLIP.mp4"));
    EXPECT_NE(probe_file_path(twins), probe_file_path(root() / "TWINS"));
}

// An index written when member names were folded on every system still
// reads: the shown folder's old members go with their thumbnails, those of
// a folder whose name is the folded one stay.
TEST_F(Organizer, AnIndexWithFoldedNamesStillReads)
{
    if (platform::IS_WINDOWS) {
        GTEST_SKIP() << "names were folded here all along";
    }
    const fs::path shown = folder("Shown");
    const fs::path lower = folder("lower");
    clip(shown / "A.mp4", 1.0);
    // The name has the shape of a real thumbnail: 64 hex digits, as many as a cache key has, and
    // .jpg.
    const fs::path old_thumbnail = cache() / (std::string(64, 'a') + ".jpg");
    const fs::path lower_thumbnail = cache() / (std::string(64, 'b') + ".jpg");
    fs::create_directories(cache());
    test::write_text(old_thumbnail, "old");
    test::write_text(lower_thumbnail, "lower");
    Json index = Json::object();
    // The old form folds both the member name and its folder, so Shown/A.mp4 stands there as
    // shown/a.mp4. It has to be recognized as belonging to the folder shown now.
    index[case_fold((shown / "A.mp4").string())] = {{"folder", case_fold(shown.string())},
                                                    {"thumbnail", old_thumbnail.filename().string()}};
    // The file b.mp4 does not exist, but its folder is not the one being reconciled, so neither
    // the member nor the thumbnail may go.
    index[(lower / "b.mp4").string()] = {{"folder", lower.string()},
                                         {"thumbnail", lower_thumbnail.filename().string()}};
    test::write_text(index_path(), to_json_text(index));
    // Adds the member under its unfolded name beside the old one, so reconciling meets both forms
    // for one video.
    const fs::path made = generate_video_thumbnail(shown / "A.mp4");
    reconcile_folder_cache(shown, list_folder_files(shown));
    EXPECT_FALSE(fs::exists(old_thumbnail));
    EXPECT_TRUE(fs::exists(lower_thumbnail));
    EXPECT_TRUE(fs::exists(made));
    std::vector<std::string> members;
    const Json index_after = read_index();
    for (const auto& [name, value] : index_after.items()) {
        members.push_back(name);
    }
    // Members come out sorted by bytes, which puts the capital S of Shown before the l of lower.
    EXPECT_EQ(members, (std::vector<std::string>{(shown / "A.mp4").string(), (lower / "b.mp4").string()}));
}

TEST_F(Organizer, DefaultRootIsAnExistingComfyUIOutputFolder)
{
    EXPECT_TRUE(default_roots("").empty());
    const fs::path comfy = folder("ComfyUI");
    // The ComfyUI folder alone is not enough: a root appears once its output folder exists.
    EXPECT_TRUE(default_roots(comfy.string()).empty());
    fs::create_directories(comfy / "output");
    EXPECT_EQ(default_roots(comfy.string()), (std::vector<std::string>{(comfy / "output").string()}));
}

// --- classification and listing ---

class ListingWorkers : public Organizer, public testing::WithParamInterface<int> {};

TEST_P(ListingWorkers, ClassifiesInFoldedNameOrderWhateverTheWorkers)
{
    const fs::path mixed = mixed_folder();
    ListOptions options;
    options.workers = GetParam();
    // With remembering off, the answers come from looking at the files and not from stored ones.
    options.remember_probes = false;
    std::vector<std::size_t> delivered;
    options.on_item = [&delivered](std::size_t index, const ListedFile&) { delivered.push_back(index); };
    const std::vector<ListedFile> listed = list_folder(mixed, options);
    std::vector<OrganizerFile> files;
    for (const ListedFile& item : listed) {
        files.push_back(item.file);
    }
    EXPECT_EQ(names_and_kinds(files), MIXED_LISTING);
    // The callback may hear of the files in another order than the list has, since workers finish
    // at different times. Sorting leaves the part that must hold: each index is delivered exactly
    // once.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Index 1 is b.MP4 in the sorted list. The assertion has to come before the facts are read, as
    // an empty optional must not be dereferenced.
    ASSERT_TRUE(listed[1].video.has_value());
    EXPECT_EQ(listed[1].video->width, 64);
    EXPECT_EQ(listed[1].video->height, 48);
    EXPECT_DOUBLE_EQ(listed[1].video->fps, 10.0);
    // The duration a container reports may be off by a fraction of a frame, hence the tolerance;
    // size and rate must match.
    EXPECT_NEAR(listed[1].video->duration, 1.0, 0.05);
    // Listing reports a thumbnail that is already there but does not make one.
    EXPECT_FALSE(listed[1].thumbnail.has_value());
    EXPECT_EQ(listed[0].stamp->size, fs::file_size(mixed / "A.png"));
    EXPECT_EQ(classify_file(mixed / "b.MP4"), "video");
    EXPECT_EQ(classify_file(mixed / "broken.png"), "file");
}

INSTANTIATE_TEST_SUITE_P(Workers, ListingWorkers, testing::Values(1, 4));

// Pictures cut short or damaged are known as "file", with the reason, from
// a few small reads.
struct CutCase {
    const char* name;
    const char* format;
    const char* extension;
    double kept;  // the share of the file left, 1 for the whole file
    bool readable;
    // Defaults to no extra bytes, so most cases can leave it out.
    const char* appended = "";  // bytes written after what was kept
};

class PictureChecks : public Organizer, public testing::WithParamInterface<CutCase> {};

TEST_P(PictureChecks, OnlyWholePicturesAreImages)
{
    const CutCase& given = GetParam();
    QImage image(96, 64, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Changing colours keep the compressed file large, so a cut at three quarters falls
            // into the picture data. A plain fill would shrink to very little.
            image.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) * 5 % 256));
        }
    }
    const fs::path path = folder("pictures") / (std::string("picture") + given.extension);
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), given.format));
    const auto whole = fs::file_size(path);
    // The cast rounds down, so 0.999 takes at least one byte from a file of any size: 10000 bytes
    // become 9990, 5000 become 4995. A share of 1.0 leaves the size as it is.
    fs::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(whole) * given.kept));
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // check_image reads them.
    std::ofstream(path, std::ios::binary | std::ios::app) << given.appended;
    const ImageCheck check = check_image(path);
    EXPECT_EQ(check.readable, given.readable) << whole;
    // A reason is given exactly when the picture is not readable, and the listing below must pass
    // on the same text.
    EXPECT_EQ(check.problem.empty(), given.readable) << check.problem;
    const std::vector<ListedFile> listed = list_folder(path.parent_path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].file.kind, given.readable ? "image" : "file");
    EXPECT_EQ(listed[0].problem, check.problem);
    if (given.readable) {
        // The width and height come from the picture itself; a rejected picture reports none.
        EXPECT_EQ(listed[0].picture, (PictureFacts{96, 64}));
    } else {
        EXPECT_FALSE(listed[0].picture.has_value());
    }
}

// Bytes after a complete picture do no harm, but a missing end does. In png_cut_then_padded the
// letters IEND stand at the very end of a cut file, so finding them there must not pass for a
// proper end.
INSTANTIATE_TEST_SUITE_P(Cases, PictureChecks,
                         testing::Values(CutCase{"whole_png", "PNG", ".png", 1.0, true},
                                         CutCase{"png_cut_at_three_quarters", "PNG", ".png", 0.75, false},
                                         CutCase{"png_without_its_end", "PNG", ".png", 0.999, false},
                                         CutCase{"png_with_bytes_after_its_end", "PNG", ".png", 1.0, true, "trailer"},
                                         CutCase{"png_cut_then_padded", "PNG", ".png", 0.75, false, "IEND"},
                                         CutCase{"jpeg_with_bytes_after_its_end", "JPG", ".jpg", 1.0, true, "pad"},
                                         CutCase{"whole_jpeg", "JPG", ".jpg", 1.0, true},
                                         CutCase{"jpeg_cut", "JPG", ".jpg", 0.75, false},
                                         CutCase{"whole_bmp", "BMP", ".bmp", 1.0, true},
                                         CutCase{"bmp_cut", "BMP", ".bmp", 0.75, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Organizer, ImagesAreKnownByTheirBytesAndNeverProbed)
{
    const fs::path images = folder("images");
    picture(images / "real.PNG");
    QImage jpeg(20, 10, QImage::Format_RGB32);
    jpeg.fill(Qt::red);
    // The format given here wins over the extension, which yields JPEG data under a .png name. It
    // still counts as an image.
    ASSERT_TRUE(jpeg.save(QString::fromStdString((images / "jpeg inside.png").string()), "JPG"));
    // The last extension decides, so the .gif in the middle of the name does not make it an image.
    clip(images / "video named.gif.mp4", 1.0);
    clip(images / "video.mp4", 1.0);
    // ffmpeg chooses the container by extension, so the clip is made as .mp4 and renamed
    // afterwards.
    fs::rename(images / "video.mp4", images / "video.jpg");  // an image name is never probed
    test::write_text(images / "empty.jpg", "");
    const fs::path counter = counting_ffprobe();
    // The space in "video named" sorts before the dot in "video.jpg", which puts the longer name
    // first.
    EXPECT_EQ(names_and_kinds(list_folder_files(images)),
              (std::vector<std::string>{"empty.jpg file", "jpeg inside.png image", "real.PNG image",
                                        "video named.gif.mp4 video", "video.jpg file"}));
    EXPECT_EQ(runs_counted(), 1u);  // only the .mp4
}

// Only a file whose extension or first bytes say it may be media costs an
// ffprobe run: a folder of notes lists at once.
TEST_F(Organizer, OnlyFilesThatMayBeMediaAreProbed)
{
    const fs::path notes = folder("notes");
    for (int i = 0; i < 300; ++i) {
        test::write_text(notes / ("note " + std::to_string(i) + ".txt"), "a note\n");
    }
    // The length is given as 12: two control bytes, nine letters and one last byte.
    test::write_text(notes / "data.bin", std::string("\x01\x02GIBBERISH\xFF", 12));
    // A transport stream repeats this byte every 188 bytes, and here it stands at 0, 188 and 376
    // as well. The file must still not cost a run.
    test::write_text(notes / "Gazette", std::string(400, 'G'));  // "G" begins a transport stream
    clip(notes / "movie.mp4", 1.0);
    fs::rename(notes / "movie.mp4", notes / "movie");  // known by its bytes
    // Sound without a picture is listed under the kind "video" too.
    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", notes / "sound.wav"}));
    clip(notes / "clip.mp4", 1.0);
    const fs::path counter = counting_ffprobe();
    std::vector<std::string> kinds;
    for (const std::string& entry : names_and_kinds(list_folder_files(notes))) {
        // The blank after .txt matches because name and kind are joined by one. The 300 notes are
        // checked one by one here and kept out of the short list below.
        if (entry.find(".txt ") == std::string::npos) {
            kinds.push_back(entry);
        } else {
            EXPECT_EQ(entry.substr(entry.size() - 5), " file") << entry;
        }
    }
    // Sorting by folded names puts Gazette between data.bin and movie; by plain bytes its capital
    // would come first.
    EXPECT_EQ(kinds, (std::vector<std::string>{"clip.mp4 video", "data.bin file", "Gazette file", "movie video",
                                               "sound.wav video"}));
    // The runs are those for clip.mp4, movie and sound.wav. The notes, data.bin and Gazette add
    // none.
    EXPECT_EQ(runs_counted(), 3u);
}

TEST_F(Organizer, MissingFolderListsNothing)
{
    EXPECT_TRUE(list_folder_files(root() / "nowhere").empty());
    // A path to a file, given where a folder belongs, yields an empty list as well.
    test::write_text(root() / "file.txt", "x");
    EXPECT_TRUE(list_folder_files(root() / "file.txt").empty());
}

TEST_F(Organizer, WithoutFfprobeEveryOtherFileIsAFileAndNothingIsRemembered)
{
    const fs::path mixed = mixed_folder();
    test::write_text(resources() / "bin" / "ffprobe", "not a program");
    // Read and write alone take away the right to execute, so ffprobe is found but cannot be
    // started.
    fs::permissions(resources() / "bin" / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_and_kinds(list_folder_files(mixed)),
              (std::vector<std::string>{"A.png image", "b.MP4 file", "broken.png file", "notes.txt file"}));
    fs::remove(resources() / "bin" / "ffprobe");
    // Size and time of b.MP4 are unchanged, so a remembered "file" from the failed attempt would
    // come back here. Getting "video" proves that the failure was not stored.
    EXPECT_EQ(names_and_kinds(list_folder_files(mixed)), MIXED_LISTING);
}

TEST_F(Organizer, UnchangedFilesAreNotProbedAgain)
{
    const fs::path mixed = mixed_folder();
    const fs::path counter = counting_ffprobe();
    const std::vector<ListedFile> first = list_folder(mixed);
    EXPECT_EQ(runs_counted(), 1u);  // b.MP4; notes.txt is known by its bytes
    ASSERT_TRUE(fs::is_regular_file(probe_file_path(mixed)));

    const std::vector<ListedFile> second = list_folder(mixed);
    // The count stands still, so the second list was answered from the probe file; the loop below
    // checks that it gives the same facts.
    EXPECT_EQ(runs_counted(), 1u);
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].file, first[i].file);
        EXPECT_EQ(second[i].video, first[i].video);
    }

    // A changed file is asked again; a gone one leaves the remembered answers.
    touch_later(mixed / "b.MP4");
    fs::remove(mixed / "notes.txt");
    EXPECT_EQ(names_and_kinds(list_folder_files(mixed)),
              (std::vector<std::string>{"A.png image", "b.MP4 video", "broken.png file"}));
    // One more run, for b.MP4 with its new time.
    EXPECT_EQ(runs_counted(), 2u);
    const Json remembered = parse_json_text(test::read_text(probe_file_path(mixed)));
    // Pictures have no entry in this file. With notes.txt gone, b.MP4 is the single member left.
    EXPECT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered.begin().value()["kind"], "video");
}

TEST_F(Organizer, BrokenProbeFileIsRebuilt)
{
    const fs::path mixed = mixed_folder();
    list_folder(mixed);
    // The three texts are broken in different ways: JSON cut short, a list where an object
    // belongs, and a proper object whose width has the wrong type.
    for (const std::string broken : {"{\"trunc", "[1, 2]", R"({"k": {"kind": "video", "width": "wide"}})"}) {
        test::write_text(probe_file_path(mixed), broken);
        EXPECT_EQ(names_and_kinds(list_folder_files(mixed)), MIXED_LISTING) << broken;
        // The two members are b.MP4 and notes.txt; the foreign member "k" is gone.
        EXPECT_EQ(parse_json_text(test::read_text(probe_file_path(mixed))).size(), 2u) << broken;
    }
}

// --- cache keys and thumbnails ---

TEST_F(Organizer, CacheKeyFollowsPathSizeAndTime)
{
    const fs::path videos = folder("videos");
    clip(videos / "a.mp4", 1.0);
    const std::string key = cache_key(videos / "a.mp4");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The stamp is passed in because the path leads through VIDEOS, which may not exist, so the
    // file could not be reached by this spelling to read its size and time. The normalized path
    // gives the same key.
    EXPECT_EQ(cache_key(root() / "VIDEOS" / ".." / "videos" / "a.mp4", file_stamp(videos / "a.mp4")), key);
    // Another letter case is another file where the system tells case apart.
    EXPECT_EQ(cache_key(videos / "A.MP4", file_stamp(videos / "a.mp4")) == key, platform::IS_WINDOWS);
    EXPECT_EQ(thumbnail_path(videos / "a.mp4"), cache() / (key + ".jpg"));

    touch_later(videos / "a.mp4");
    const std::string touched = cache_key(videos / "a.mp4");
    EXPECT_NE(touched, key);
    // The same time with one byte more is another state too.
    const auto touched_time = fs::last_write_time(videos / "a.mp4");
    std::ofstream(videos / "a.mp4", std::ios::app) << 'x';
    // Appending has moved the time, so it is set back: the size is then the one thing that
    // differs.
    fs::last_write_time(videos / "a.mp4", touched_time);
    EXPECT_NE(cache_key(videos / "a.mp4"), touched);
    // Without a stamp the key needs the file itself, so a missing file is an error here, while
    // asking for its cached thumbnail just finds none.
    EXPECT_THROW(cache_key(videos / "gone.mp4"), fs::filesystem_error);
    EXPECT_FALSE(cached_thumbnail(videos / "gone.mp4").has_value());
}

struct SeekCase {
    double duration;
    const char* seek;
};

class SeekTimes : public testing::TestWithParam<SeekCase> {};

// Seeking in the input before decoding; the quick way decodes the key frame
// at or before the seek time alone, on one thread, without other streams.
TEST_P(SeekTimes, SeekHalfwayButAtMostOneSecond)
{
    const std::string seek = GetParam().seek;
    // The whole list is compared because order matters to ffmpeg: options before -i apply to the
    // input, those after it to the output, and the output path stands last.
    EXPECT_EQ(thumbnail_args("/v/in.mp4", GetParam().duration, "/c/k.tmp.jpg"),
              (std::vector<std::string>{"-y",
                                        "-threads",
                                        "1",
                                        "-skip_frame",
                                        "nokey",
                                        "-noaccurate_seek",
                                        "-ss",
                                        seek,
                                        "-i",
                                        "/v/in.mp4",
                                        "-an",
                                        "-sn",
                                        "-dn",
                                        "-fps_mode",
                                        "passthrough",
                                        "-frames:v",
                                        "1",
                                        "-vf",
                                        "scale=150:150:force_original_aspect_ratio=decrease",
                                        "-q:v",
                                        "3",
                                        "/c/k.tmp.jpg"}));
    // The slower way keeps the same seek, scale and quality but asks for none of the special
    // decoding options.
    EXPECT_EQ(
        thumbnail_args("/v/in.mp4", GetParam().duration, "/c/k.tmp.jpg", ThumbnailDecode::EVERY_FRAME),
        (std::vector<std::string>{"-y", "-ss", seek, "-i", "/v/in.mp4", "-frames:v", "1", "-vf",
                                  "scale=150:150:force_original_aspect_ratio=decrease", "-q:v", "3", "/c/k.tmp.jpg"}));
}

// Half the duration, held between 0 and 1 second: 10.0 gives 5 and is cut to 1.000, 1.5 gives
// 0.750, and -3.0 is raised to 0.000. For 1.9999 the half is 0.99995, which three decimals round
// to 1.000.
INSTANTIATE_TEST_SUITE_P(Cases, SeekTimes,
                         testing::Values(SeekCase{10.0, "1.000"}, SeekCase{1.5, "0.750"}, SeekCase{0.0, "0.000"},
                                         SeekCase{-3.0, "0.000"}, SeekCase{1.9999, "1.000"}));

TEST(ThumbnailArgs, PercentInTheOutputNameIsNoPattern)
{
    // ffmpeg reads a percent sign in an image output name as a frame number pattern, so it is
    // doubled there. An input path takes no such treatment and must stay as it is.
    EXPECT_EQ(thumbnail_args("/v/100%.mp4", 1.0, "/app 50%d/k.tmp.jpg").back(), "/app 50%%d/k.tmp.jpg");
    for (const ThumbnailDecode decode : {ThumbnailDecode::KEY_FRAME, ThumbnailDecode::EVERY_FRAME}) {
        const std::vector<std::string> args = thumbnail_args("/v/100%.mp4", 1.0, "/c/k.tmp.jpg", decode);
        const auto input = std::find(args.begin(), args.end(), "-i");
        ASSERT_NE(input, args.end());
        EXPECT_EQ(*(input + 1), "/v/100%.mp4");
    }
}

TEST_F(Organizer, ThumbnailIsMadeOnceRecordedAndSmall)
{
    // The accented letter checks that such a path works for ffmpeg, for Qt and in the index.
    const fs::path videos = folder("vid\xC3\xA9os");
    clip(videos / "wide.mp4", 1.5, "320x180");
    const fs::path made = generate_video_thumbnail(videos / "wide.mp4");
    EXPECT_EQ(made, thumbnail_path(videos / "wide.mp4"));
    EXPECT_EQ(cached_thumbnail(videos / "wide.mp4"), made);
    const QSize size = QImageReader(QString::fromStdString(made.string())).size();
    // The box is 150 by 150 and the shape is kept: 320 becomes 150, and 180 * 150 / 320 = 84.375
    // becomes 84.
    EXPECT_EQ(size, QSize(150, 84));
    fs::path temporary = made;
    // Turns the key's .jpg into .tmp.jpg, the name used while the picture is being made. It must
    // be gone once the thumbnail stands under its final name.
    temporary.replace_extension(".tmp.jpg");
    EXPECT_FALSE(fs::exists(temporary));

    const std::string index = test::read_text(index_path());
    const std::string member = path_comparison_text((videos / "wide.mp4").string());
    Json expected = Json::object();
    expected[member] = {{"folder", path_comparison_text(videos.string())}, {"thumbnail", made.filename().string()}};
    // Compares the text of the file and not just its values, so layout, the closing line break and
    // the escaping of the accented letter are all fixed.
    EXPECT_EQ(index, to_json_text(expected) + "\n");
    EXPECT_NE(index.find("vid\\u00e9os"), std::string::npos);

    // Made already: returned at once, the index untouched.
    fs::remove(index_path());
    EXPECT_EQ(generate_video_thumbnail(videos / "wide.mp4"), made);
    // Making the thumbnail again would have recorded it and brought the index back.
    EXPECT_FALSE(fs::exists(index_path()));
}

// A stand-in ffmpeg in the resources bin folder: it notes each run in
// `ffmpeg-runs`, refuses what `refuse` names (as an ffmpeg too old for an
// option does), and runs the real one otherwise.
struct FfmpegCase {
    const char* name;
    const char* refuse;  // an argument the stand-in turns down, "" for none
    std::size_t runs;
};

class ThumbnailRuns : public Organizer, public testing::WithParamInterface<FfmpegCase> {};

// The key frame lies before the seek time (one key frame, at the start):
// the quick way makes the thumbnail in one run; an ffmpeg that knows no
// such options gets a second, whole decoding.
TEST_P(ThumbnailRuns, TheKeyFrameMakesTheThumbnailInOneRun)
{
    const fs::path videos = folder("videos");
    clip(videos / "late.mp4", 3.0, "320x180");
    const fs::path bin = resources() / "bin";
    const fs::path runs = root() / "ffmpeg-runs";
    std::string script = "#!/bin/sh\necho run >> '" + runs.string() + "'\n";
    if (*GetParam().refuse) {
        // The refusal comes after the run has been noted, so a refused attempt counts. It goes the
        // way ffmpeg's own does: a message on stderr and exit code 1.
        script += std::string("for a in \"$@\"; do [ \"$a\" = \"") + GetParam().refuse +
                  "\" ] && { echo \"Unrecognized option '" + GetParam().refuse + "'.\" >&2; exit 1; }; done\n";
    }
    script += "exec ffmpeg \"$@\"\n";
    test::write_text(bin / "ffmpeg", script);
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

    // No cancel flag is passed, and the duration of 3.0 leads to a seek time of 1.000.
    const fs::path made = generate_video_thumbnail(videos / "late.mp4", nullptr, 3.0);
    EXPECT_EQ(QImageReader(QString::fromStdString(made.string())).size(), QSize(150, 84));
    const std::string noted = test::read_text(runs);
    EXPECT_EQ(static_cast<std::size_t>(std::count(noted.begin(), noted.end(), '\n')), GetParam().runs);
}

// Two runs mean one refused quick attempt and one plain decoding; either missing option has to
// lead to the second.
INSTANTIATE_TEST_SUITE_P(Cases, ThumbnailRuns,
                         testing::Values(FfmpegCase{"current_ffmpeg", "", 1},
                                         FfmpegCase{"without_fps_mode", "-fps_mode", 2},
                                         FfmpegCase{"without_skip_frame", "-skip_frame", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Organizer, FailedOrStoppedThumbnailLeavesNothing)
{
    const fs::path videos = folder("videos");
    test::write_text(videos / "notes.txt", "text");
    clip(videos / "a.mp4", 1.0);
    EXPECT_THROW(generate_video_thumbnail(videos / "notes.txt"), MediaError);
    // Repeats the attempt with the duration given, so the error must come as well when the caller
    // already claims to know the length.
    EXPECT_THROW(generate_video_thumbnail(videos / "notes.txt", nullptr, 1.0), MediaError);
    CancelFlag stop;
    // The flag is set before the call, so the thumbnail has to be given up however fast ffmpeg
    // would have been.
    stop.set();
    try {
        generate_video_thumbnail(videos / "a.mp4", &stop, 1.0);
        ADD_FAILURE() << "not stopped";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(cache())) {
        left.push_back(entry.path().filename());
    }
    // The extension of a .tmp.jpg name is .jpg too, so this finds half-made pictures as well as
    // finished ones. Other files may stay in the cache folder.
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const fs::path& name) { return name.extension() != ".jpg"; }))
        << left.size();
    EXPECT_EQ(read_index(), Json::object());
}

TEST_F(Organizer, ReconcileRemovesStaleThumbnailsOfTheShownFolderOnly)
{
    const fs::path shown = folder("shown");
    const fs::path other = folder("other");
    for (const char* name : {"keep.mp4", "edit.mp4", "gone.mp4", "now text.mp4"}) {
        clip(shown / name, 1.0);
    }
    clip(other / "gone.mp4", 1.0);
    std::map<std::string, fs::path> made;
    for (const char* name : {"keep.mp4", "edit.mp4", "gone.mp4", "now text.mp4"}) {
        made[name] = generate_video_thumbnail(shown / name);
    }
    const fs::path other_thumbnail = generate_video_thumbnail(other / "gone.mp4");
    // A member of the folder that is not ours, and one that is not an object.
    Json index = read_index();
    // The member belongs to the shown folder, so it is dropped, but its thumbnail points out of
    // the cache folder. The file it names must not be deleted with it.
    index[path_comparison_text((shown / "odd.mp4").string())] = {{"folder", path_comparison_text(shown.string())},
                                                                 {"thumbnail", "../../../victim.txt"}};
    // A value that is no object belongs to no folder, so reconciling has to pass over it and leave
    // it in place.
    index["loose"] = 7;
    test::write_text(index_path(), to_json_text(index));
    test::write_text(root() / "victim.txt", "keep me");

    // The new time gives edit.mp4 a new key, so the thumbnail under the old key is stale although
    // the video is still there.
    touch_later(shown / "edit.mp4");
    fs::remove(shown / "gone.mp4");
    // Gone as well, but from a folder that is not shown: its thumbnail and its member stay.
    fs::remove(other / "gone.mp4");
    // The name stays and the kind changes to "file", so a thumbnail goes not just when the file is
    // missing.
    test::write_text(shown / "now text.mp4", "no longer a video");
    reconcile_folder_cache(shown, list_folder_files(shown));

    EXPECT_TRUE(fs::exists(made["keep.mp4"]));
    EXPECT_FALSE(fs::exists(made["edit.mp4"]));
    EXPECT_FALSE(fs::exists(made["gone.mp4"]));
    EXPECT_FALSE(fs::exists(made["now text.mp4"]));
    EXPECT_TRUE(fs::exists(other_thumbnail));
    EXPECT_EQ(test::read_text(root() / "victim.txt"), "keep me");
    std::vector<std::string> members;
    const Json index_after = read_index();
    for (const auto& [name, value] : index_after.items()) {
        members.push_back(name);
    }
    // edit.mp4 is absent: reconciling drops its stale member and does not make a new thumbnail in
    // its place.
    EXPECT_EQ(members, (std::vector<std::string>{path_comparison_text((other / "gone.mp4").string()),
                                                 path_comparison_text((shown / "keep.mp4").string()), "loose"}));

    // The edited video gets its new thumbnail when it is queued again.
    EXPECT_FALSE(cached_thumbnail(shown / "edit.mp4").has_value());
    EXPECT_NE(generate_video_thumbnail(shown / "edit.mp4"), made["edit.mp4"]);
}

class BrokenIndex : public Organizer, public testing::WithParamInterface<std::string> {};

TEST_P(BrokenIndex, IsSetAsideAndRebuilt)
{
    const fs::path videos = folder("videos");
    clip(videos / "a.mp4", 1.0);
    clip(videos / "b.mp4", 1.0);
    const fs::path first = generate_video_thumbnail(videos / "a.mp4");
    // The first thumbnail is on disk by now, so losing the index leaves it without a member.
    test::write_text(index_path(), GetParam());

    const fs::path second = generate_video_thumbnail(videos / "b.mp4");
    // The suffix is added to the full file name of a copied path. The old content must be kept
    // there byte for byte.
    EXPECT_EQ(test::read_text(fs::path(index_path()) += ".broken"), GetParam());
    Json index = read_index();
    // The rebuilt index starts from nothing, so it knows b.mp4 but not yet a.mp4.
    EXPECT_EQ(index.size(), 1u);
    EXPECT_TRUE(index.contains(path_comparison_text((videos / "b.mp4").string())));

    // Showing the folder takes the orphaned thumbnail back into the index.
    reconcile_folder_cache(videos, list_folder_files(videos));
    index = read_index();
    EXPECT_EQ(index.size(), 2u);
    // a.mp4 is unchanged, so its key still leads to the first thumbnail, and that one is recorded
    // again instead of a new one.
    EXPECT_EQ(index[path_comparison_text((videos / "a.mp4").string())]["thumbnail"], first.filename().string());
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenIndex,
                         testing::Values(std::string("{\"half"), std::string("[\"a foreign list\"]"),
                                         std::string("\xFF\xFE not text"), std::string("")));

TEST_F(Organizer, IndexUpdatesFromManyThreadsAreAllKept)
{
    const fs::path videos = folder("videos");
    constexpr int COUNT = 6;
    for (int i = 0; i < COUNT; ++i) {
        clip(videos / ("v" + std::to_string(i) + ".mp4"), 0.5, "32x24");
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNT; ++i) {
        // Each thread takes its own copy of i, since the loop goes on counting while the threads
        // run. The folder path can be shared by reference because all threads are joined before it
        // goes out of scope.
        threads.emplace_back(
            [&videos, i] { generate_video_thumbnail(videos / ("v" + std::to_string(i) + ".mp4"), nullptr, 0.5); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All threads add to the same index file. If two of them read it and then wrote it back in
    // turn, one member would be lost and the size would fall below 6.
    EXPECT_EQ(read_index().size(), static_cast<std::size_t>(COUNT));
}

}  // namespace
}  // namespace qmr
