// The tools' headless runs through the real program: values from the
// settings unless given, given ones never saved, progress on standard error
// only, and SIGTERM stopping a run the way the tab's Stop does.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/json_io.h"
#include "engines/media/process.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Fixture for runs of the real program. Each test gets its own root folder, handed to the child
// through QMR_APP_ROOT, so the settings file and overlays belong to that test alone. Test media
// are generated by ffmpeg, so no sample files are needed.
class HeadlessRuns : public test::TempRootTest {
protected:
    // Sets up a brand called Acme with two overlay images, named by the brand followed by
    // _overlogo or _watermark. Tests that want a brand without files use "Nobody". The base SetUp
    // runs before any path is built.
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        fs::create_directories(overlays());
        picture("color=c=red:s=200x80", overlays() / "Acme_overlogo.png");
        picture("color=c=white:s=100x20", overlays() / "Acme_watermark.png");
    }
    fs::path overlays() const { return resources() / "assets" / "overlays"; }
    // Writes one frame of an ffmpeg lavfi colour source to a file. The format=rgba step gives the
    // picture an alpha channel, and "-frames:v 1" ends a source that would otherwise run forever.
    void picture(const std::string& source, const fs::path& out)
    {
        run_process(
            ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", source + ",format=rgba", "-frames:v", 1, out}));
    }
    // Makes a 320x240 test video with sound under root()/clips. Both lavfi sources are endless, so
    // the output option -t sets the length: 2.0 seconds at 10 frames per second is 20 frames.
    fs::path clip(const std::string& name, double seconds)
    {
        const fs::path path = root() / "clips" / name;
        fs::create_directories(path.parent_path());
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f",
                                 "lavfi", "-i", "sine=sample_rate=8000", "-t", seconds, "-pix_fmt", "yuv420p", path}));
        return path;
    }
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments)
    {
        return test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    }
    fs::path settings_file() const { return resources() / "config" / "settings.json"; }
};

TEST_F(HeadlessRuns, EncodeBrandRunUsesGivenValuesWithoutSavingThem)
{
    // The space in the name checks that the path survives as one argument, both on the program's
    // command line and on the way to the output file.
    const fs::path video = clip("my clip.mp4", 2.0);
    // A saved choice that the run overrides.
    ASSERT_EQ(quillmore({"settings", "set", "--key", "encode_brand.brand", "--value", "Nobody"}).exit_code, 0);
    // Taken after the set command, so the comparison at the end of the test is byte for byte
    // against a file that already holds "Nobody". A run that stored "Acme" would change it.
    const std::string saved = test::read_text(settings_file());

    // Flags are spelled with hyphens and with underscores on purpose; the program has to accept
    // --video-path as well as --include_watermark.
    const auto output = quillmore(
        {"encode_brand", "run", "--video-path", video.string(), "--brand", "Acme", "--include_watermark", "0"});
    ASSERT_EQ(output.exit_code, 0) << output.out << output.err;
    // Standard output is parsed whole, so a progress line written there instead of to standard
    // error would break the parse.
    const Json result = parse_json_text(output.out);
    const fs::path branded = root() / "clips" / "Branded" / "my clip.mp4";
    EXPECT_EQ(result["data"]["output_path"], branded.string());
    EXPECT_EQ(result["output_files"], Json::array({branded.string()}));
    EXPECT_TRUE(fs::is_regular_file(branded));
    EXPECT_NE(output.err.find("[100%]"), std::string::npos) << output.err;
    EXPECT_EQ(test::read_text(settings_file()), saved);
}

// One refused run: the arguments added to a valid command and the exact message expected. OVERLAYS
// in a message stands for the overlay folder, whose path is known only once the test is running.
struct RefusalCase {
    const char* name;
    std::vector<std::string> extra;
    const char* message;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in place of a
// dump of the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class HeadlessRunRefusals : public HeadlessRuns, public testing::WithParamInterface<RefusalCase> {};

TEST_P(HeadlessRunRefusals, AnswerWithOneFailure)
{
    // The video is real and readable, so the added arguments are the only reason left for a
    // refusal.
    std::vector<std::string> arguments{"encode_brand", "run", "--video_path", clip("a.mp4", 1.0).string()};
    arguments.insert(arguments.end(), GetParam().extra.begin(), GetParam().extra.end());
    const auto output = quillmore(arguments);
    EXPECT_EQ(output.exit_code, 2);
    std::string message = GetParam().message;
    // Only the first OVERLAYS is replaced; 8 is the length of that word. A message without it is
    // compared as it stands.
    if (const auto at = message.find("OVERLAYS"); at != std::string::npos) {
        message.replace(at, 8, overlays().string());
    }
    EXPECT_EQ(parse_json_text(output.out)["message"], message);
    EXPECT_FALSE(fs::exists(root() / "clips" / "Branded" / "a.mp4"));
}

// The unknown_kit case switches the watermark off, so the message expected concerns the logo
// alone. The last argument names each test after its case, so case names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessRunRefusals,
    testing::Values(RefusalCase{"bad_flag", {"--is_3d", "maybe"}, "Not a yes/no value for is_3d: maybe"},
                    RefusalCase{"unknown_kit",
                                {"--brand", "Nobody", "--include_watermark", "0"},
                                "No logo found for Nobody in OVERLAYS. Add it from Settings."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Starts the program, waits for a line on its standard error, sends SIGTERM.
test::ProcessOutput terminate_after(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::string& root, const std::string& awaited)
{
    int out_pipe[2];
    int err_pipe[2];
    // If a pipe can't be made, the caller gets a default ProcessOutput and no child is started.
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The child keeps only the write ends, now standard output and standard error. Between
        // fork and exec it also sets the root in its own environment, which leaves the test
        // process unchanged.
        close(out_pipe[0]);
        close(err_pipe[0]);
        setenv("QMR_APP_ROOT", root.c_str(), 1);
        // execv wants pointers to non-const char but doesn't modify the text. The pointers borrow
        // from program and arguments, which live until the exec, and the list must end with a null
        // pointer.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream flushing copied
        // from the test process; 127 is the shell's usual status for a command that could not be
        // run.
        _exit(127);
    }
    // The parent must close its copies of the write ends. While one stays open, read never reports
    // end of file and the loop below would not see the streams finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    test::ProcessOutput output;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    bool sent = false;
    int open_streams = 2;
    // Both pipes are drained together, so the child can't block on one full pipe while the parent
    // waits on the other. The loop ends when both streams have closed, or when poll fails or sees
    // nothing for 60 seconds.
    while (open_streams > 0 && poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // POLLHUP may arrive with data still in the pipe, so it also leads to a read; only a
            // read of zero or less closes the stream. Setting fd to -1 makes poll skip that entry
            // from then on.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_streams;
                }
            }
        }
        // The search covers all text so far, not just the last chunk, because the awaited words
        // can be split between two reads. The sent flag keeps it to one SIGTERM.
        if (!sent && output.err.find(awaited) != std::string::npos) {
            kill(child, SIGTERM);
            sent = true;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by the signal itself gets exit code -1 and crashed set; one that handles
    // SIGTERM and exits normally reports its own status. That difference is what the caller
    // checks.
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    output.crashed = WIFSIGNALED(status);
    return output;
}

TEST_F(HeadlessRuns, SigtermStopsTheRunAndRemovesWhatItMade)
{
    // Thirty seconds of video keep the run busy long enough for the signal to arrive while it is
    // still working.
    const fs::path video = clip("long.mp4", 30.0);
    const auto output =
        terminate_after(QMR_EXECUTABLE, {"encode_brand", "run", "--video_path", video.string(), "--brand", "Acme"},
                        root().string(), "Concatenating and watermarking");
    ASSERT_FALSE(output.crashed) << output.err;
    EXPECT_EQ(output.exit_code, 2) << output.err;
    EXPECT_EQ(parse_json_text(output.out)["message"], "Process cancelled.");
    const fs::path folder = root() / "clips" / "Branded";
    // Either outcome counts as tidy: the Branded folder was never left behind, or it is there with
    // nothing in it.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

}  // namespace
}  // namespace qmr

namespace qmr {
namespace {

// One refused command with its full argument list. An argument that is exactly IN or OUT is
// replaced by the path of the input or output picture.
struct NumberCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class HeadlessNumbers : public HeadlessRuns, public testing::WithParamInterface<NumberCase> {};

// Every number argument follows one rule (decimal text only), and a crop box
// too large to hold is refused before any work.
TEST_P(HeadlessNumbers, AreReadByOneRule)
{
    // A valid 64x48 input exists, so a missing file can't be the reason for the refusal.
    picture("color=c=blue:s=64x48", root() / "in.png");
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        if (argument == "IN") {
            argument = (root() / "in.png").string();
        } else if (argument == "OUT") {
            argument = (root() / "out.png").string();
        }
    }
    const auto output = quillmore(arguments);
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(parse_json_text(output.out)["message"], GetParam().message);
    EXPECT_FALSE(fs::exists(root() / "out.png"));
}

// Hex and "inf" are forms that strtod-like parsers accept, hence their place here. In huge_box,
// 46341 x 46341 is 2147488281, just over the largest 32-bit signed value of 2147483647; a product
// held in an int would overflow and could slip past the limit of 268435456.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessNumbers,
    testing::Values(
        NumberCase{"hex_bloom",
                   {"image_effect", "apply", "--input_path", "IN", "--output_path", "OUT", "--bloom", "0x10"},
                   "Not a number for bloom: 0x10"},
        NumberCase{"infinite_noise",
                   {"image_effect", "apply", "--input_path", "IN", "--output_path", "OUT", "--noise", "inf"},
                   "Not a number for noise: inf"},
        NumberCase{"hex_x",
                   {"cropper", "crop", "--input_path", "IN", "--output_path", "OUT", "--x", "0x10", "--y", "0",
                    "--width", "4", "--height", "4"},
                   "Not a whole number for x: 0x10"},
        NumberCase{"huge_box",
                   {"cropper", "crop", "--input_path", "IN", "--output_path", "OUT", "--x", "0", "--y", "0", "--width",
                    "46341", "--height", "46341"},
                   "The crop box of 46341 x 46341 pixels is above the limit of 268435456 pixels (16384 x 16384)."}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmr
