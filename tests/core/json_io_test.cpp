#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

struct FormatCase {
    const char* name;
    Json value;
    const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(JsonFormat, WritesTheHouseFormatByteForByte)
{
    EXPECT_EQ(to_json_text(GetParam().value), GetParam().text);
}

Json ordered_pair()
{
    Json object = Json::object();
    object["zebra"] = 1;
    object["apple"] = Json::array();
    return object;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFormat,
    ::testing::Values(
        FormatCase{"empty_object", Json::object(), "{}"},
        FormatCase{"empty_array", Json::array(), "[]"},
        FormatCase{"insertion_order_kept", ordered_pair(), "{\n  \"zebra\": 1,\n  \"apple\": []\n}"},
        FormatCase{"float_keeps_point", Json(100.0), "100.0"},
        FormatCase{"integer_has_no_point", Json(100), "100"},
        FormatCase{"fraction", Json(0.25), "0.25"},
        FormatCase{"negative", Json(-3), "-3"},
        FormatCase{"latin_escaped", Json("caf\xC3\xA9"), "\"caf\\u00e9\""},
        FormatCase{"astral_as_surrogates", Json("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
        FormatCase{"control_and_quote", Json("a\"b\n"), "\"a\\\"b\\n\""},
        FormatCase{"nested_arrays", Json::parse("{\"a\":[1,[2,{}]]}"),
                   "{\n  \"a\": [\n    1,\n    [\n      2,\n      {}\n    ]\n  ]\n}"},
        FormatCase{"null_and_bools", Json::parse("[null,true,false]"), "[\n  null,\n  true,\n  false\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonText, RefusesToWriteInvalidUtf8)
{
    EXPECT_THROW(to_json_text(Json("\xFF\xFE")), JsonError);
}

TEST(JsonText, ParsingLimitsNestingDepth)
{
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(parse_json_text(shallow));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parse_json_text(deep), JsonError);
}

TEST(JsonText, ParsingRejectsBrokenAndNonUtf8Text)
{
    for (const std::string text : {"", "{", "{\"a\": }", "nul", "\"\xFF\""}) {
        EXPECT_THROW(parse_json_text(text), JsonError) << text;
    }
}

struct Utf8Case {
    const char* bytes;
    bool valid;
};

void PrintTo(const Utf8Case&, std::ostream* os)
{
    *os << "utf8 case";
}

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, Classifies)
{
    EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid) << GetParam().bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Validity,
                         ::testing::Values(Utf8Case{"plain", true}, Utf8Case{"caf\xC3\xA9", true},
                                           Utf8Case{"\xF0\x9F\x98\x80", true}, Utf8Case{"\xC3", false},
                                           Utf8Case{"\xC0\xAF", false},           // overlong slash
                                           Utf8Case{"\xED\xA0\x80", false},       // lone surrogate
                                           Utf8Case{"\xF4\x90\x80\x80", false},   // past U+10FFFF
                                           Utf8Case{"\x80", false}, Utf8Case{"ab\xE2\x82", false}));

TEST(Utf8, HeadTailAndLengthCountCharactersNotBytes)
{
    const std::string text = "\xC3\xA9\xC3\xA9" "abcdef" "\xF0\x9F\x98\x80";  // éé abcdef 😀
    EXPECT_EQ(utf8_length(text), 9u);
    EXPECT_EQ(utf8_head(text, 3), "\xC3\xA9\xC3\xA9" "a");
    EXPECT_EQ(utf8_tail(text, 2), "f\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_tail(text, 20), text);
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters)
{
    EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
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
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(write_file_atomic(blocked, "new"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_THROW(write_file_atomic(root() / "missing" / "doc.json", "new"), std::runtime_error);
    EXPECT_EQ(test::read_text(target), "old");
}

TEST_F(AtomicWrite, AKilledWriterLeavesTheOldOrTheNewWholeFile)
{
    const fs::path target = root() / "settings.json";
    const std::string first(2 * 1024 * 1024, 'a');
    const std::string second(3 * 1024 * 1024, 'b');
    write_file_atomic(target, first);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                write_file_atomic(target, second);
                write_file_atomic(target, first);
            }
        }
        usleep(static_cast<useconds_t>(3000 + round * 7000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const std::string content = test::read_text(target);
        EXPECT_TRUE(content == first || content == second) << "round " << round << " size " << content.size();
    }
}

}  // namespace
}  // namespace qmr
