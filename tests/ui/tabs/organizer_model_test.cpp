// The Organizer tab's model without any widget: the details shown for a
// selection, which send buttons are enabled and shown, what a send hands
// on, and how the entries follow the listing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QStringList>

#include "core/config/json_io.h"
#include "core/config/settings.h"
#include "temp_root.h"
#include "ui/tabs/organizer/organizer_model.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// No test creates this folder; the model tests hand the model its names and kinds themselves, and
// only the roots tests at the end touch the disk.
const fs::path FOLDER = "/renders/day one";

// Fills in only path and kind. Stamp, picture, video and problem keep their defaults until a
// caller sets them.
ListedFile listed(const char* name, const char* kind)
{
    ListedFile item;
    item.file = OrganizerFile{FOLDER / name, kind};
    return item;
}

// A model showing FOLDER with three files whose kinds are still unknown.
OrganizerModel three_names()
{
    OrganizerModel model;
    model.open_folder(QString::fromStdString(FOLDER.string()));
    // The order fixes the indexes the tests use: 0 is a.png, 1 is b.mp4, 2 is c.txt.
    model.set_names({FOLDER / "a.png", FOLDER / "b.mp4", FOLDER / "c.txt"});
    return model;
}

// Empty parts are kept, so an index into the result is a line number in the text. An empty text
// gives one empty line, not an empty list.
QStringList lines(const QString& text) { return text.split('\n'); }

struct DetailsCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    ListedFile item;
    std::vector<QString> expected;  // after name, kind and folder
};

ListedFile picture_item()
{
    ListedFile item = listed("a.png", "image");
    // 2687 / 1024 is 2.62, shown with one decimal as "2.6 KB".
    item.stamp = FileStamp{2687, 0};
    item.picture = PictureFacts{1536, 1024};
    return item;
}

ListedFile video_item(double fps)
{
    ListedFile item = listed("a.png", "video");  // the name is the first entry's
    // Three and a half times 1024 * 1024 bytes, which reads "3.5 MB".
    item.stamp = FileStamp{3 * 1024 * 1024 + 512 * 1024, 0};
    item.video = VideoFacts{1280, 720, fps, 3.0};
    return item;
}

ListedFile cut_item()
{
    ListedFile item = listed("a.png", "file");
    // 2000 / 1024 is 1.95, which rounds up to "2.0 KB". No picture facts are set, so the problem
    // line stands where the pixels would.
    item.stamp = FileStamp{2000, 0};
    item.problem = "The picture is cut short: the file ends before its data does.";
    return item;
}

ListedFile sound_item()
{
    ListedFile item = listed("a.png", "video");
    // Below 1024 the size stays in bytes. The zero width, height and rate must make the frame and
    // frame rate lines vanish, leaving only size and duration.
    item.stamp = FileStamp{812, 0};
    item.video = VideoFacts{0, 0, 0.0, 1.5};  // no picture stream
    return item;
}

class Details : public testing::TestWithParam<DetailsCase> {};

TEST_P(Details, ShowSizePixelsDurationAndRateBesideNameKindAndFolder)
{
    OrganizerModel model = three_names();
    model.select_entry(0);
    // The entry is selected before its facts arrive, so the details have to pick up what is learnt
    // about a selection already made.
    ASSERT_TRUE(model.take_listed(0, GetParam().item));
    const QStringList shown = lines(model.details_text());
    // Stops the test here, since indexing a shorter list below would be out of range.
    ASSERT_GE(shown.size(), 3);
    EXPECT_EQ(shown[0], "a.png");
    QString kind = QString::fromStdString(GetParam().item.file.kind);
    // The model shows the kind with a capital, "image" as "Image". This needs a kind that is not
    // empty.
    kind[0] = kind[0].toUpper();
    EXPECT_EQ(shown[1], kind);
    EXPECT_EQ(shown[2], QString::fromStdString(FOLDER.string()));
    // Compares the whole remainder, so an extra, missing or reordered line fails too.
    EXPECT_EQ(shown.mid(3), QStringList(GetParam().expected.begin(), GetParam().expected.end()));
}

// The two video cases differ only in rate: a whole 30.0 loses its decimals, while 30000 / 1001 =
// 29.97003 keeps two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Details,
    testing::Values(
        DetailsCase{"picture", picture_item(), {"Size: 2.6 KB", "Picture: 1536 \u00D7 1024 pixels"}},
        DetailsCase{"video",
                    video_item(30.0),
                    {"Size: 3.5 MB", "Frame: 1280 \u00D7 720 pixels", "Duration: 3.00 s", "Frame rate: 30 fps"}},
        DetailsCase{"video_at_a_broken_rate",
                    video_item(30000.0 / 1001.0),
                    {"Size: 3.5 MB", "Frame: 1280 \u00D7 720 pixels", "Duration: 3.00 s", "Frame rate: 29.97 fps"}},
        DetailsCase{"sound", sound_item(), {"Size: 812 bytes", "Duration: 1.50 s"}},
        DetailsCase{"cut_picture",
                    cut_item(),
                    {"Size: 2.0 KB",
                     "Not shown as a picture: The picture is cut short: the file ends before its data "
                     "does."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrganizerModelDetails, FollowWhatIsKnownOfTheSelection)
{
    OrganizerModel model = three_names();
    EXPECT_EQ(model.details_text(), QString());
    model.select_entry(2);
    // value() gives an empty string when the line is missing, so a short text fails the check and
    // does not index out of range.
    EXPECT_EQ(lines(model.details_text()).value(1), QString("\u2026"));  // kind not known yet
    model.take_listed(2, listed("c.txt", "file"));
    EXPECT_EQ(lines(model.details_text()).value(1), QString("File"));
    EXPECT_EQ(model.selected()->kind, "file");  // the selection learnt it too
    model.select_folder(QString::fromStdString(FOLDER.string()));
    EXPECT_EQ(model.details_text(), QString::fromStdString(FOLDER.string()));
    EXPECT_EQ(model.selected_index(), -1);
}

TEST(OrganizerModelSizes, ReadAsPeopleReadThem)
{
    // Covers the singular and both sides of the step at 1024. KB and MB take one decimal, GB two:
    // 5 GB halved is "2.50 GB". The cast comes first because 5 * 1024 * 1024 * 1024 overflows a
    // 32-bit int.
    const std::vector<std::pair<std::uintmax_t, QString>> cases = {
        {0, "0 bytes"},   {1, "1 byte"},           {1023, "1023 bytes"},
        {1024, "1.0 KB"}, {1536 * 1024, "1.5 MB"}, {std::uintmax_t(5) * 1024 * 1024 * 1024 / 2, "2.50 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(size_text(bytes), text) << bytes;
    }
}

struct ActionsCase {
    const char* name;
    const char* kind;  // "" for no selection
    std::vector<QString> enabled;
};

class Actions : public testing::TestWithParam<ActionsCase> {};

TEST_P(Actions, EnabledByTheKindAndShownWhenTheirTabIsThere)
{
    OrganizerModel model = three_names();
    const std::string kind = GetParam().kind;
    if (kind == "folder") {
        model.select_folder(QString::fromStdString(FOLDER.string()));
    } else if (!kind.empty()) {
        // The name stays b.mp4 whatever the kind, so the image case shows that the kind, not the
        // extension, decides the buttons. Here the kind is taken before the selection, the reverse
        // of the details tests.
        model.take_listed(1, listed("b.mp4", GetParam().kind));
        model.select_entry(1);
    }
    // Outside development mode the window has no Scenarios tab.
    const auto present = [](const QString& action) { return action != "scenarios"; };
    // Both lists keep the order of action_states(), so the cases pin the order of the actions as
    // well.
    QStringList enabled;
    QStringList hidden;
    for (const ActionState& state : model.action_states(present)) {
        // Enabled and visible are independent: for an image, "scenarios" is enabled and still
        // hidden.
        if (state.enabled) {
            enabled << state.action;
        }
        if (!state.visible) {
            hidden << state.action;
        }
    }
    EXPECT_EQ(enabled, QStringList(GetParam().enabled.begin(), GetParam().enabled.end()));
    EXPECT_EQ(hidden, QStringList({"scenarios"}));
    // Without a window to ask, every button shows.
    for (const ActionState& state : model.action_states({})) {
        EXPECT_TRUE(state.visible) << state.action;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Actions,
    testing::Values(
        ActionsCase{"nothing", "", {}},
        ActionsCase{"folder", "folder", {"encode_merge", "duplicate_speed_up", "cropper", "image_effect"}},
        ActionsCase{"image", "image", {"encode_merge", "duplicate_speed_up", "cropper", "image_effect", "scenarios"}},
        ActionsCase{
            "video", "video", {"encode_merge", "duplicate_speed_up", "trim_clip", "encode_brand", "interpolate"}},
        ActionsCase{"file", "file", {"encode_merge", "duplicate_speed_up"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrganizerModelSend, HandsOnOnlyAKnownSelection)
{
    OrganizerModel model = three_names();
    EXPECT_FALSE(model.send_request("encode_merge").has_value());
    model.select_entry(1);
    EXPECT_FALSE(model.send_request("encode_merge").has_value());  // its kind is still to come
    model.take_listed(1, listed("b.mp4", "video"));
    EXPECT_EQ(model.send_request("trim_clip"),
              (SendRequest{"trim_clip", QString::fromStdString((FOLDER / "b.mp4").string()), "video"}));
    // A folder can be sent at once, as its kind does not wait for a listing.
    model.select_folder(QString::fromStdString(FOLDER.string()));
    EXPECT_EQ(model.send_request("cropper"),
              (SendRequest{"cropper", QString::fromStdString(FOLDER.string()), "folder"}));
}

TEST(OrganizerModelEntries, FollowTheListing)
{
    OrganizerModel model;
    model.open_folder(QString::fromStdString(FOLDER.string()));
    model.select_folder(QString::fromStdString(FOLDER.string()));
    // The names come after the folder was chosen: it stays selected.
    model.set_names({FOLDER / "a.mp4", FOLDER / "b.mp4"});
    EXPECT_EQ(model.entry_count(), 2);
    EXPECT_EQ(model.selected()->kind, "folder");
    // With two entries, index 2 is one past the end and is refused.
    EXPECT_FALSE(model.take_listed(2, listed("c.mp4", "video")));
    EXPECT_EQ(model.index_of(QString::fromStdString((FOLDER / "b.mp4").string())), 1);
    // The whole path has to match, not just the file name.
    EXPECT_EQ(model.index_of("/elsewhere/b.mp4"), -1);

    model.take_listed(0, listed("a.mp4", "video"));
    model.take_listed(1, listed("b.mp4", "video"));
    EXPECT_EQ(model.videos_without_thumbnail().size(), 2u);
    // Returns the index of the entry that got the thumbnail, or -1 for an unknown path. That entry
    // then leaves videos_without_thumbnail().
    EXPECT_EQ(model.set_thumbnail(QString::fromStdString((FOLDER / "a.mp4").string()), "/cache/k.jpg"), 0);
    EXPECT_EQ(model.set_thumbnail("/elsewhere/b.mp4", "/cache/x.jpg"), -1);
    EXPECT_EQ(model.videos_without_thumbnail(),
              std::vector<QString>{QString::fromStdString((FOLDER / "b.mp4").string())});
    // Both kinds were taken one by one above, yet files() fills only with finish_listing().
    EXPECT_TRUE(model.files().empty());  // until every kind is known
    model.finish_listing({listed("a.mp4", "video"), listed("b.mp4", "video")});
    EXPECT_EQ(model.files().size(), 2u);

    // A selected entry goes with the names it belonged to.
    model.select_entry(1);
    // Unlike the folder chosen earlier, a selected entry does not survive new names, and the
    // finished listing is emptied with it.
    model.set_names({FOLDER / "c.mp4"});
    EXPECT_FALSE(model.selected().has_value());
    EXPECT_TRUE(model.files().empty());
}

// The tree's roots through a real settings file and real folders.
class OrganizerRoots : public test::TempRootTest {
protected:
    fs::path made(const std::string& name)
    {
        // Creates missing parents too and accepts a folder that already exists, so "comfy/output"
        // may follow "comfy".
        fs::create_directories(root() / name);
        return root() / name;
    }
    static QString text(const fs::path& path) { return QString::fromStdString(path.string()); }
};

TEST_F(OrganizerRoots, AreKeptOnceAndRemovedHoweverWritten)
{
    const fs::path comfy = made("comfy");
    const fs::path output = made("comfy/output");
    const fs::path renders = made("Renders");
    const fs::path stills = made("stills");
    SettingsStore settings;
    settings.set("settings", "comfyui_root", comfy.string());
    // roots_with() returns the new list and the test stores it. Each result must be set before the
    // next call, which builds on what the settings hold.
    settings.set("organizer", "source_roots", roots_with(settings, text(renders)));
    // Another spelling of Renders, through ".." and with a trailing slash, adds no second entry.
    settings.set("organizer", "source_roots", roots_with(settings, text(stills / ".." / "Renders") + "/"));
    settings.set("organizer", "source_roots", roots_with(settings, text(stills)));
    // Only the added roots are stored, in the order they were added. The output folder under
    // comfyui_root is put in front when the roots are shown.
    EXPECT_EQ(settings.get("organizer", "source_roots", Json()), Json::array({renders.string(), stills.string()}));
    EXPECT_EQ(shown_roots(settings), QStringList({text(output), text(renders), text(stills)}));

    EXPECT_TRUE(is_default_root(settings, text(comfy / "output") + "/"));
    EXPECT_FALSE(is_default_root(settings, text(renders)));
    EXPECT_TRUE(same_folder(text(renders / "."), text(stills / ".." / "Renders")));
    EXPECT_FALSE(same_folder(text(renders), text(stills)));

    // The result is not stored, so the next call still starts from both roots. Removing the
    // default root there changes nothing, as it is not in the stored list.
    EXPECT_EQ(roots_without(settings, text(renders / "..") + "/Renders/"), Json::array({stills.string()}));
    EXPECT_EQ(roots_without(settings, text(output)), Json::array({renders.string(), stills.string()}));
}

}  // namespace
}  // namespace qmr
