/*
 * Pins the exact output and error text of the JSON and UTF-8 helpers, of atomic file replacement
 * and of reading whole files. Many checks are tables: a case struct, a PrintTo overload, a
 * parameterised fixture and one test body that runs once for each row. The file tests work below
 * root() and provoke real faults: a full private tmpfs, a named pipe, a writer killed with
 * SIGKILL. Two of them fork, so what happens in the child reaches the parent only as text or as
 * the content of a file.
 */
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "file_faults.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

struct FormatCase {
    // Becomes the suffix of the test's name, so it has to be unique within the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    Json value;
    const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class JsonFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(JsonFormat, WritesTheHouseFormatByteForByte) { EXPECT_EQ(to_json_text(GetParam().value), GetParam().text); }

Json ordered_pair()
{
    // The keys go in against alphabetical order, so output that sorted them would put "apple"
    // first and fail the insertion_order_kept case.
    Json object = Json::object();
    object["zebra"] = 1;
    object["apple"] = Json::array();
    return object;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFormat,
    ::testing::Values(FormatCase{"empty_object", Json::object(), "{}"}, FormatCase{"empty_array", Json::array(), "[]"},
                      FormatCase{"insertion_order_kept", ordered_pair(), "{\n  \"zebra\": 1,\n  \"apple\": []\n}"},
                      FormatCase{"float_keeps_point", Json(100.0), "100.0"},
                      FormatCase{"integer_has_no_point", Json(100), "100"}, FormatCase{"fraction", Json(0.25), "0.25"},
                      FormatCase{"negative", Json(-3), "-3"},
                      FormatCase{"latin_escaped", Json("caf\xC3\xA9"), "\"caf\\u00e9\""},
                      FormatCase{"astral_as_surrogates", Json("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
                      FormatCase{"control_and_quote", Json("a\"b\n"), "\"a\\\"b\\n\""},
                      FormatCase{"nested_arrays", Json::parse("{\"a\":[1,[2,{}]]}"),
                                 "{\n  \"a\": [\n    1,\n    [\n      2,\n      {}\n    ]\n  ]\n}"},
                      FormatCase{"null_and_bools", Json::parse("[null,true,false]"),
                                 "[\n  null,\n  true,\n  false\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonText, RefusesToWriteInvalidUtf8) { EXPECT_THROW(to_json_text(Json("\xFF\xFE")), JsonError); }

TEST(JsonText, ParsingLimitsNestingDepth)
{
    // The two depths only bracket the limit: 100 levels must parse and 100000 must not. The text
    // is balanced in both cases, so depth alone can be the reason for the refusal.
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(parse_json_text(shallow));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parse_json_text(deep), JsonError);
}

TEST(JsonText, ParsingRejectsBrokenAndNonUtf8Text)
{
    // The cases are empty input, an unclosed object, a missing value, a cut-off literal and a
    // string holding a byte that UTF-8 never uses. Each must end in JsonError, not in some other
    // exception type.
    for (const std::string text : {"", "{", "{\"a\": }", "nul", "\"\xFF\""}) {
        EXPECT_THROW(parse_json_text(text), JsonError) << text;
    }
}

struct ParseErrorCase {
    const char* name;
    // A std::string and not a plain pointer, because two cases contain a NUL byte, at which a C
    // string would end.
    std::string text;
    const char* message;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

// A hand-edited file may hold a secret on the line that is wrong: the message
// places the error and never quotes the text.
TEST_P(JsonParseErrors, NameTheLineAndColumnOnly)
{
    try {
        parse_json_text(GetParam().text);
        // Reached only when the parse succeeds. FAIL() records the failure and returns from the
        // test body, so it doesn't pass through the catch below.
        FAIL() << "parsed";
    } catch (const JsonError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message, GetParam().message);
        EXPECT_EQ(message.find("sk-"), std::string::npos) << message;
        EXPECT_EQ(message.find("garbage"), std::string::npos) << message;
        // The invalid_utf8 case has raw 0xFF and 0xFE bytes in its input; a message that copied
        // them would itself be ill-formed.
        EXPECT_TRUE(is_valid_utf8(message)) << message;
    }
}

// Lines and columns count from 1, and columns count characters, not bytes. In non_ascii_column the
// bad value starts at column 10, although the two-byte é makes it the 11th byte. The NUL cases
// pass their length explicitly: 8 characters of JSON, a newline, the NUL and 7 letters make 17.
// There the error is placed on the NUL itself, which must not be taken for the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseErrors,
    ::testing::Values(
        ParseErrorCase{"bare_secret", "{\n  \"key\": sk-live-123456\n}",
                       "Invalid JSON at line 2, column 10: syntax error while parsing value - invalid literal."},
        ParseErrorCase{"trailing_comma", "{\n  \"token\": \"sk-live-123456\",\n}",
                       "Invalid JSON at line 3, column 1: syntax error while parsing object key - unexpected '}'; "
                       "expected string literal."},
        ParseErrorCase{"control_character", "{\"key\": \"sk-live\t123456\"}",
                       "Invalid JSON at line 1, column 17: syntax error while parsing value - invalid string: control "
                       "character U+0009 (HT) must be escaped to \\u0009 or \\t."},
        ParseErrorCase{"non_ascii_column", "{\"caf\xC3\xA9\": sk-1}",
                       "Invalid JSON at line 1, column 10: syntax error while parsing value - invalid literal."},
        ParseErrorCase{"invalid_utf8", "{\"key\": \"sk-\xFF\xFE\"}",
                       "Invalid JSON at line 1, column 13: syntax error while parsing value - invalid string: "
                       "ill-formed UTF-8 byte."},
        ParseErrorCase{"after_the_document", "{\"a\": 1} garbage",
                       "Invalid JSON at line 1, column 10: syntax error while parsing value - invalid literal; "
                       "expected end of input."},
        ParseErrorCase{"nul_then_garbage", std::string("{\"a\": 1}\n\0garbage", 17),
                       "Invalid JSON at line 2, column 1: unexpected content after the document."},
        ParseErrorCase{"nul_at_end", std::string("[1]\0", 4),
                       "Invalid JSON at line 1, column 4: unexpected content after the document."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonText, WhiteSpaceAfterTheDocumentIsFine)
{
    EXPECT_EQ(parse_json_text("{\"a\": 1}\n\r\n \t"), Json::parse(R"({"a": 1})"));
}

struct TextKindCase {
    const char* name;
    // Holds its own length, since the UTF-16 cases are full of NUL bytes.
    std::string bytes;
    bool not_utf8;
};

void PrintTo(const TextKindCase& c, std::ostream* os) { *os << c.name; }

class TextKind : public ::testing::TestWithParam<TextKindCase> {};

TEST_P(TextKind, TellsUtf8FromOtherText) { EXPECT_EQ(is_not_utf8_text(GetParam().bytes), GetParam().not_utf8); }

// UTF-16 has to be recognised without a byte order mark too: an ASCII character then puts a NUL at
// the second byte (little endian) or the first (big endian). In nul_later the NUL is the third
// byte, and the answer is false. The latin1 case fails as UTF-8 because 0xE9 opens a three-byte
// sequence and a quote follows it.
INSTANTIATE_TEST_SUITE_P(Cases, TextKind,
                         ::testing::Values(TextKindCase{"utf8", "{\"caf\xC3\xA9\": 1}", false},
                                           TextKindCase{"empty", "", false},
                                           TextKindCase{"utf16le_bom", std::string("\xFF\xFE{\0}\0", 6), true},
                                           TextKindCase{"utf16be_bom", std::string("\xFE\xFF\0{\0}", 6), true},
                                           TextKindCase{"utf16le", std::string("{\0}\0", 4), true},
                                           TextKindCase{"utf16be", std::string("\0{\0}", 4), true},
                                           TextKindCase{"latin1", "{\"caf\xE9\": 1}", true},
                                           // A NUL further on is the parser's business, not a text kind.
                                           TextKindCase{"nul_later", std::string("{}\0x", 4), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
    const char* bytes;
    bool valid;
};

// Prints the same label for every case; the test body adds the bytes to its failure message to
// tell them apart.
void PrintTo(const Utf8Case&, std::ostream* os) { *os << "utf8 case"; }

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, Classifies) { EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid) << GetParam().bytes; }

// No name generator is given, so the cases are called by index, 0 to 8, and a row inserted in the
// middle renames those after it. The rows without a remark that must fail are a lead byte with
// nothing after it, a continuation byte with no lead, and a three-byte sequence cut after two.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Validity,
                         ::testing::Values(Utf8Case{"plain", true}, Utf8Case{"caf\xC3\xA9", true},
                                           Utf8Case{"\xF0\x9F\x98\x80", true}, Utf8Case{"\xC3", false},
                                           Utf8Case{"\xC0\xAF", false},          // overlong slash
                                           Utf8Case{"\xED\xA0\x80", false},      // lone surrogate
                                           Utf8Case{"\xF4\x90\x80\x80", false},  // past U+10FFFF
                                           Utf8Case{"\x80", false}, Utf8Case{"ab\xE2\x82", false}));

TEST(Utf8, HeadTailAndLengthCountCharactersNotBytes)
{
    // Nine characters in 14 bytes: two of two bytes, six of one and one of four. The literal is
    // split because a hex escape takes in every hex digit that follows, so "\xA9abcdef" would read
    // as one oversized escape.
    const std::string text =
        "\xC3\xA9\xC3\xA9"
        "abcdef"
        "\xF0\x9F\x98\x80";  // éé abcdef 😀
    EXPECT_EQ(utf8_length(text), 9u);
    EXPECT_EQ(utf8_head(text, 3),
              "\xC3\xA9\xC3\xA9"
              "a");
    EXPECT_EQ(utf8_tail(text, 2), "f\xF0\x9F\x98\x80");
    // Asking for more characters than there are gives the whole text.
    EXPECT_EQ(utf8_tail(text, 20), text);
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters)
{
    EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A cut-off sequence yields one replacement character for each of its bytes, here two for 0xE2
    // 0x82, not one for the whole sequence.
    EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8("\xC0\xAF\xED\xA0\x80")));
}

class AtomicWrite : public test::TempRootTest {};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryBehind)
{
    const fs::path target = root() / "doc.json";
    test::write_text(target, "old");
    write_file_atomic(target, "new");
    EXPECT_EQ(test::read_text(target), "new");
    int entries = 0;
    // Counts whatever is in the folder, so a leftover temporary would make it 2. This relies on
    // root() holding nothing but the target.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicWrite, FailureThrowsAndKeepsTheOldFile)
{
    const fs::path target = root() / "doc.json";
    test::write_text(target, "old");
    // A folder standing where the new file would go makes the final rename fail.
    const fs::path blocked = root() / "blocked";
    // The subfolder keeps `blocked` from being empty and shows afterwards that the failed write
    // removed nothing.
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(write_file_atomic(blocked, "new"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    // Missing parent folders are not created; the write fails instead.
    EXPECT_THROW(write_file_atomic(root() / "missing" / "doc.json", "new"), std::runtime_error);
    EXPECT_EQ(test::read_text(target), "old");
}

TEST_F(AtomicWrite, AFullDiskSaysSoAndKeepsTheOldFile)
{
    const fs::path folder = root() / "small";
    fs::create_directories(folder);
    // The body runs in a forked child, where a failed GoogleTest assertion would never reach the
    // parent's results. It therefore packs the message, the error code, the file's content and the
    // folder listing into one string. "old" fits into the 64 KiB mount, while the second write
    // needs 256 KiB and must run out of space.
    const std::string answer = test::run_on_small_file_system(folder, "64k", [&folder]() -> std::string {
        const fs::path target = folder / "settings.json";
        write_file_atomic(target, "old");
        try {
            write_file_atomic(target, std::string(256 * 1024, 'x'));
            return "written";
        } catch (const FileError& error) {
            std::string answer = error.what();
            answer += error.code() == std::errc::no_space_on_device ? " [ENOSPC]" : " [other code]";
            answer += " [" + test::read_text(target) + "]";
            // Only settings.json may be listed: the partly written temporary has to be gone after
            // the failure.
            for (const auto& entry : fs::directory_iterator(folder)) {
                answer += " " + entry.path().filename().string();
            }
            return answer;
        }
    });
    if (answer == "SKIP") {
        GTEST_SKIP() << "no private mounts here";
    }
    EXPECT_EQ(answer, "Cannot write " + (folder / "settings.json").string() +
                          ": No space left on device. [ENOSPC] [old] settings.json");
}

TEST_F(AtomicWrite, TemporaryNamesAreRecognised)
{
    // Between the target's name and ".tmp" there must be a further part, here "ab12cd34". A plain
    // ".tmp" and neighbours such as ".lock" or ".broken" must not be taken for leftovers of a
    // write.
    EXPECT_TRUE(is_atomic_write_temporary("settings.json.ab12cd34.tmp", "settings.json"));
    EXPECT_FALSE(is_atomic_write_temporary("settings.json.tmp", "settings.json"));
    EXPECT_FALSE(is_atomic_write_temporary("other.json.ab12cd34.tmp", "settings.json"));
    EXPECT_FALSE(is_atomic_write_temporary("settings.json.broken", "settings.json"));
    EXPECT_FALSE(is_atomic_write_temporary("settings.json.lock", "settings.json"));
}

struct SpecialFileCase {
    const char* name;
    const char* path;  // "" for a named pipe made by the test
};

void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface instead of TestWithParam because TempRootTest already brings in the
// GoogleTest base class, which must not be inherited twice.
class ReadingSpecialFiles : public test::TempRootTest, public ::testing::WithParamInterface<SpecialFileCase> {};

// A pipe would block the read until someone writes to it; a device may never
// end or give anything at all. Only regular files are read.
TEST_P(ReadingSpecialFiles, IsRefusedWithoutWaiting)
{
    fs::path path = GetParam().path;
    const fs::path fifo = root() / "pipe.json";
    if (path.empty()) {
        test::make_fifo(fifo);
        path = fifo;
    }
    std::string message;
    // The action turns any exception into text, so finishes_within has nothing to rethrow. It
    // waits for its thread to end before it returns, on time or late, so `message` can be read
    // afterwards without a lock.
    const bool finished = test::finishes_within(
        [&] {
            try {
                read_file_bytes(path, 1024 * 1024);
                message = "read";
            } catch (const std::exception& error) {
                message = error.what();
            }
        },
        std::chrono::seconds(5), fifo);
    EXPECT_TRUE(finished) << "the read blocked";
    EXPECT_EQ(message, "Cannot read " + path.string() + ": it is not a regular file.");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadingSpecialFiles,
                         ::testing::Values(SpecialFileCase{"named_pipe", ""}, SpecialFileCase{"null", "/dev/null"},
                                           SpecialFileCase{"zero", "/dev/zero"}, SpecialFileCase{"folder", "/tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicWrite, AKilledWriterLeavesTheOldOrTheNewWholeFile)
{
    const fs::path target = root() / "settings.json";
    // The two contents differ in both letter and length, so a truncated or mixed file equals
    // neither of them.
    const std::string first(2 * 1024 * 1024, 'a');
    const std::string second(3 * 1024 * 1024, 'b');
    write_file_atomic(target, first);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        // Must stop the test when fork fails: kill() with a pid of -1 would signal every process
        // this user may signal.
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                write_file_atomic(target, second);
                write_file_atomic(target, first);
            }
        }
        // The delay grows from 3 ms in round 0 to 52 ms in round 7, so that the kill lands at
        // different points of the write.
        usleep(static_cast<useconds_t>(3000 + round * 7000));
        kill(child, SIGKILL);
        int status = 0;
        // Reaps the child and makes sure it is gone before the file is read. Either content is
        // right, since the kill may come before or after any rename.
        waitpid(child, &status, 0);
        const std::string content = test::read_text(target);
        EXPECT_TRUE(content == first || content == second) << "round " << round << " size " << content.size();
    }
}

}  // namespace
}  // namespace qmr
