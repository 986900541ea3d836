/*
 * Turns scenario projects into JSON files and back, and answers questions about the order of their
 * events. Saving picks a path, records it in the project, builds the document and replaces the
 * file; loading checks the text, parses it and hands the object to the tolerant readers. Dependent
 * events store real copies of the values they follow, so reading and later edits refresh them from
 * top to bottom, each from the neighbour above. A size of 0 means none is set, and the lookups
 * then fall back from project to event.
 */
#include "core/scenarios/scenario.h"

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/base/values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "core/base/platform.h"
#include "core/config/paths.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// 64 MiB, or 67,108,864 bytes: the limit load_scenario passes on when it reads a file.
constexpr std::uintmax_t SCENARIO_MAX_BYTES = 64 * 1024 * 1024;

// Text members take strings as they are; a value of another kind reads as
// its JSON text, and null as nothing.
std::string as_text(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? std::string() : value.dump();
}

// A missing member or one that is not an array gives an empty list. Items that truthy rejects are
// dropped, and a kept item that is not a string is stored as its JSON text.
std::vector<std::string> text_list(const Json& document, const char* member)
{
    std::vector<std::string> items;
    const auto found = document.find(member);
    if (found == document.end() || !found->is_array()) {
        return items;
    }
    for (const Json& item : *found) {
        if (truthy(item)) {
            items.push_back(as_text(item));
        }
    }
    return items;
}

// The members a dependent event can take from the event above, with the
// flags that say whether it does.
template <typename Following>
auto following_members(Following& follows)
{
    using Flag = std::conditional_t<std::is_const_v<Following>, const bool&, bool&>;
    // The pairs hold references to the caller's flags, so from_dict can set them through the array
    // and to_dict can read them from a const event. The result must not outlive `follows`.
    return std::array<std::pair<const char*, Flag>, 3>{{{"workflow_path", follows.workflow},
                                                        {"positive_prompt", follows.positive_prompt},
                                                        {"negative_prompt", follows.negative_prompt}}};
}

// Files written before dependent events followed the event above hold
// copies made when the dependent was added: a value that is empty or still
// the same as above is taken to follow it, anything else stays its own.
void guess_following(ScenarioEvent& event, const ScenarioEvent& above)
{
    const auto follows = [](const std::string& own, const std::string& source) { return own.empty() || own == source; };
    // An empty value counts as following, so take_followed will then fill it from above.
    event.follows.workflow = follows(event.workflow_path, above.workflow_path);
    event.follows.positive_prompt = follows(event.positive_prompt, above.positive_prompt);
    event.follows.negative_prompt = follows(event.negative_prompt, above.negative_prompt);
}

// Overwrites the followed members only. The event above must already hold its final values,
// otherwise a chain would pass on stale ones.
void take_followed(ScenarioEvent& event, const ScenarioEvent& above)
{
    if (event.follows.workflow) {
        event.workflow_path = above.workflow_path;
    }
    if (event.follows.positive_prompt) {
        event.positive_prompt = above.positive_prompt;
    }
    if (event.follows.negative_prompt) {
        event.negative_prompt = above.negative_prompt;
    }
}

}  // namespace

std::string new_event_id()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The conversion to time_t may round up on some libraries, which would make this difference
    // negative; the clamp below keeps it within six digits. 4217 microseconds become "004217", so
    // the id has a fixed width after the date.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now - std::chrono::system_clock::from_time_t(seconds))
            .count();
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%06lld",
                  static_cast<long long>(std::clamp<long long>(micros, 0, 999999)));
    return "event_" + platform::local_time_text("%Y%m%d%H%M%S", seconds) + fraction;
}

// Both limits are included: 64 and 8192 pass, while 63 and 8193 give 0, the mark for no usable
// size that callers test for.
long long as_dimension(const Json& value)
{
    const auto number = whole_number_value(value);
    return number && *number >= 64 && *number <= 8192 ? *number : 0;
}

// Out-of-range counts are replaced, not clamped: 1000 stays, 1001 becomes 101.
long long as_frame_count(const Json& value)
{
    const auto number = whole_number_value(value);
    return number && *number >= 1 && *number <= 1000 ? *number : DEFAULT_FRAME_COUNT;
}

Json ScenarioEvent::to_dict() const
{
    Json object = Json::object();
    object["id"] = id;
    object["image_path"] = image_path;
    object["use_previous_last_frame"] = use_previous_last_frame;
    object["source_event_id"] = source_event_id;
    object["workflow_path"] = workflow_path;
    object["positive_prompt"] = positive_prompt;
    object["negative_prompt"] = negative_prompt;
    object["width"] = width;
    object["height"] = height;
    object["auto_join"] = auto_join;
    object["notes"] = notes;
    // Written for a dependent even when it follows nothing. An empty array says that its values
    // are its own, while a missing member makes ScenarioProject::from_dict guess.
    if (use_previous_last_frame) {
        Json followed = Json::array();
        for (const auto& [name, flag] : following_members(follows)) {
            if (flag) {
                followed.push_back(name);
            }
        }
        object["follows_source"] = std::move(followed);
    }
    return object;
}

ScenarioEvent ScenarioEvent::from_dict(const Json& object)
{
    ScenarioEvent event;
    // Gives null for a missing member, and the readers below then leave the field at its default.
    // An event without "id" thus keeps the fresh id it was built with, while an "id" of null
    // becomes an empty string.
    const auto member = [&object](const char* name) -> const Json* {
        const auto found = object.find(name);
        return found == object.end() ? nullptr : &*found;
    };
    const auto text = [&](const char* name, std::string& field) {
        if (const Json* value = member(name)) {
            field = as_text(*value);
        }
    };
    const auto flag = [&](const char* name, bool& field) {
        if (const Json* value = member(name)) {
            field = truthy(*value);
        }
    };
    // Takes the number without a range check; as_dimension applies the limits where a size is
    // used. A value that is not a whole number becomes 0.
    const auto size = [&](const char* name, long long& field) {
        if (const Json* value = member(name)) {
            field = whole_number_value(*value).value_or(0);
        }
    };
    text("id", event.id);
    text("image_path", event.image_path);
    flag("use_previous_last_frame", event.use_previous_last_frame);
    text("source_event_id", event.source_event_id);
    text("workflow_path", event.workflow_path);
    text("positive_prompt", event.positive_prompt);
    text("negative_prompt", event.negative_prompt);
    size("width", event.width);
    size("height", event.height);
    flag("auto_join", event.auto_join);
    text("notes", event.notes);
    if (const Json* followed = member("follows_source"); followed && followed->is_array()) {
        for (const Json& name : *followed) {
            for (auto& [known, flag] : following_members(event.follows)) {
                // A flag once set stays set while the later names are compared, and names that
                // match none of the members are ignored.
                flag = flag || name == known;
            }
        }
    }
    return event;
}

Json ScenarioProject::to_dict() const
{
    Json object = Json::object();
    object["name"] = name;
    object["width"] = width;
    object["height"] = height;
    object["frame_count"] = frame_count;
    object["image_folders"] = image_folders;
    object["selected_source_images"] = selected_source_images;
    Json list = Json::array();
    for (const ScenarioEvent& event : events) {
        list.push_back(event.to_dict());
    }
    object["events"] = std::move(list);
    object["run_encode_after"] = run_encode_after;
    object["current_path"] = current_path;
    // Anything but an object is written as an empty object, the same rule that from_dict applies
    // when reading.
    object["metadata"] = metadata.is_object() ? metadata : Json::object();
    object["schema_version"] = SCENARIO_SCHEMA_VERSION;
    object["saved_at"] = platform::local_time_text("%Y-%m-%dT%H:%M:%S");
    return object;
}

// A document that is not an object gives a default project instead of an error, so load_scenario
// makes that check itself beforehand.
ScenarioProject ScenarioProject::from_dict(const Json& document)
{
    ScenarioProject project;
    if (!document.is_object()) {
        return project;
    }
    std::vector<bool> marked;  // whether each event says what it follows
    if (const auto events = document.find("events"); events != document.end() && events->is_array()) {
        for (const Json& item : *events) {
            if (item.is_object()) {
                // Items that are not objects are skipped in both lists together, so marked[i]
                // keeps describing project.events[i].
                project.events.push_back(ScenarioEvent::from_dict(item));
                marked.push_back(item.contains("follows_source"));
            }
        }
    }
    // Takes the document's own size if it is within limits, else the first usable one among the
    // events. With a project width of 0 and event widths 0, 832 and 640, the result is 832. Width
    // and height are looked up separately, and the events must have been read before.
    const auto size_of = [&](const char* member, long long ScenarioEvent::*field) {
        const long long own = as_dimension(document.value(member, Json()));
        if (own != 0) {
            return own;
        }
        for (const ScenarioEvent& event : project.events) {
            const long long fallback = as_dimension(Json(event.*field));
            if (fallback != 0) {
                return fallback;
            }
        }
        return 0LL;
    };
    project.width = size_of("width", &ScenarioEvent::width);
    project.height = size_of("height", &ScenarioEvent::height);
    // Starts at the second event because the first has none above it to link to or copy from.
    for (std::size_t i = 1; i < project.events.size(); ++i) {
        ScenarioEvent& event = project.events[i];
        // Only an empty link is filled in. One that names another event is kept, so
        // validate_event_structure can still report it.
        if (event.use_previous_last_frame && event.source_event_id.empty()) {
            event.source_event_id = project.events[i - 1].id;
        }
        if (event.use_previous_last_frame) {
            // The event above is already brought up to date.
            if (!marked[i]) {
                // Must come before take_followed, which overwrites the values compared here. The
                // comparison uses the resolved event above: with prompts "run", "" and "run" on a
                // head and two dependents, the second is filled with "run" first, so the third
                // matches and follows too.
                guess_following(event, project.events[i - 1]);
            }
            take_followed(event, project.events[i - 1]);
        }
    }
    const Json name = document.value("name", Json());
    // A missing or empty name becomes the untitled one, so the project is not left without a name.
    project.name = truthy(name) ? as_text(name) : UNTITLED_SCENARIO;
    project.frame_count = as_frame_count(document.value("frame_count", Json()));
    project.image_folders = text_list(document, "image_folders");
    project.selected_source_images = text_list(document, "selected_source_images");
    project.run_encode_after = truthy(document.value("run_encode_after", Json()));
    project.current_path = as_text(document.value("current_path", Json()));
    const Json metadata = document.value("metadata", Json());
    project.metadata = metadata.is_object() ? metadata : Json::object();
    return project;
}

std::string scenario_file_text(const Json& document)
{
    const std::string text = to_json_text(document) + "\n";
    if constexpr (!platform::IS_WINDOWS) {
        return text;
    }
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return crlf;
}

fs::path save_scenario(ScenarioProject& project, const std::optional<fs::path>& target)
{
    fs::path path;
    // An empty target path counts as no target.
    if (target && !target->empty()) {
        path = *target;
    } else if (!project.current_path.empty()) {
        path = platform::path_of_utf8(project.current_path);
    } else {
        path = default_scenario_path(project.name);
    }
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // Set before to_dict runs, so the file records the path it is being written to.
    project.current_path = platform::utf8_of(path);
    // Replaced whole, so that a failed write never leaves half a scenario.
    write_file_atomic(path, scenario_file_text(project.to_dict()));
    return path;
}

ScenarioProject load_scenario(const fs::path& path)
{
    const std::string text = read_file_bytes(path, SCENARIO_MAX_BYTES);
    // The mark's three bytes are themselves valid UTF-8, so it gets a test and a message of its
    // own.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        throw JsonError("Invalid JSON: " + path.string() + " starts with a byte-order mark.");
    }
    // UTF-16 or broken UTF-8 would otherwise fail somewhere in the parser
    // with a message about some byte.
    if (is_not_utf8_text(text)) {
        throw JsonError("The scenario file is not UTF-8 text.");
    }
    const Json document = parse_json_text(text);
    // Needed because from_dict would quietly turn an array or a number into an empty project.
    if (!document.is_object()) {
        throw std::invalid_argument("Scenario file must contain a JSON object.");
    }
    ScenarioProject project = ScenarioProject::from_dict(document);
    // Replaces the path stored in the file, so a scenario that was moved or copied is next saved
    // where it was opened.
    project.current_path = platform::utf8_of(path);
    return project;
}

// Trims the name, turns inner blanks into underscores, drops forbidden characters and strips dots
// and underscores from both ends. " Shot 1: dawn. " becomes "Shot_1_dawn.json".
fs::path default_scenario_path(const std::string& name)
{
    const auto is_blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t first = 0;
    std::size_t last = name.size();
    while (first < last && is_blank(static_cast<unsigned char>(name[first]))) {
        ++first;
    }
    while (last > first && is_blank(static_cast<unsigned char>(name[last - 1]))) {
        --last;
    }
    std::string safe;
    for (std::size_t i = first; i < last; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Blanks are tested before control characters, because tab and line feed lie below 0x20
        // and would otherwise vanish: "a", tab, "b" gives "a_b", not "ab".
        if (is_blank(c)) {
            safe += '_';
        } else if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            continue;  // separators and characters a file name cannot carry
        } else {
            // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 letters whole.
            safe += static_cast<char>(c);
        }
    }
    const auto edge = [](char c) { return c == '.' || c == '_'; };
    while (!safe.empty() && edge(safe.front())) {
        safe.erase(safe.begin());
    }
    while (!safe.empty() && edge(safe.back())) {
        safe.pop_back();
    }
    // Names made only of blanks, dots, underscores or dropped characters end up here; "..."
    // becomes "scenario".
    if (safe.empty()) {
        safe = "scenario";
    }
    const fs::path wanted = layout().SCENARIOS_DIR / platform::path_of_utf8(safe + ".json");
    // When no free name is returned, the wanted path itself is the answer.
    return next_free_name(wanted).value_or(wanted);
}

// Gives the first match in list order, or -1. If two events share an id, the later one cannot be
// reached by it.
int event_index(const std::vector<ScenarioEvent>& events, const std::string& id)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<std::pair<int, int>> group_index_span(const std::vector<ScenarioEvent>& events, const std::string& id)
{
    const int start = event_index(events, id);
    if (start < 0 || events[static_cast<std::size_t>(start)].use_previous_last_frame) {
        return std::nullopt;
    }
    // The end is inclusive and starts at the head, so a head without dependents gives equal ends.
    // With dependent flags false, true, true, false, the first id gives 0 and 2, and the fourth
    // gives 3 and 3.
    int end = start;
    while (end + 1 < static_cast<int>(events.size()) &&
           events[static_cast<std::size_t>(end + 1)].use_previous_last_frame) {
        ++end;
    }
    return std::make_pair(start, end);
}

// Messages number the events from 1, in list order. An empty result means that each dependent
// event names its direct neighbour above.
std::vector<std::string> validate_event_structure(const std::vector<ScenarioEvent>& events)
{
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i].use_previous_last_frame) {
            continue;
        }
        const std::string number = std::to_string(i + 1);
        // Tested first, since the next branch reads the event at i - 1.
        if (i == 0) {
            // Reported whatever source id the first event carries.
            messages.push_back("Event " + number +
                               ": cannot use previous last frame because there is no previous event.");
        } else if (events[i].source_event_id != events[i - 1].id) {
            // The source must be the neighbour, not just the head of the group: in A, B from A, C
            // from A, the third event is reported because B stands above it.
            messages.push_back("Event " + number + ": must remain directly below the event whose last frame it uses.");
        }
    }
    return messages;
}

std::vector<fs::path> list_scenario_images(const std::vector<std::string>& folders)
{
    std::vector<fs::path> images;
    std::set<std::string> seen;
    for (const std::string& folder_text : folders) {
        const fs::path folder = platform::path_of_utf8(folder_text);
        // The error-code overloads keep a missing or unreadable folder from throwing. Such a
        // folder is skipped, and a listing that fails midway keeps the entries gathered so far.
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            continue;
        }
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(it->path());
        }
        // Directory order is unspecified, so names are sorted without regard to ASCII letter case.
        // The sort is per folder, and the folders keep the order in which they were given.
        std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
            return lower_ascii(platform::utf8_of(a.filename())) < lower_ascii(platform::utf8_of(b.filename()));
        });
        for (const fs::path& entry : entries) {
            if (!fs::is_regular_file(entry, error) || !has_image_extension(entry)) {
                continue;
            }
            // Resolving links and relative parts lets a file reached through two folders be
            // recognised as one.
            const fs::path resolved = fs::weakly_canonical(entry, error);
            // The key falls back to the plain entry when resolving fails. It is lower-cased, so
            // paths that differ only in ASCII case count as the same file. The list receives the
            // entry as found, from the first folder that offers it.
            if (seen.insert(lower_ascii(platform::utf8_of(error ? entry : resolved))).second) {
                images.push_back(entry);
            }
        }
    }
    return images;
}

// Goes by position and the dependent flag alone; source_event_id is not consulted, so an edit that
// changes neighbours renews the links itself. A dependent event at the very top is left as it
// stands.
void resolve_source_following(std::vector<ScenarioEvent>& events)
{
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].use_previous_last_frame) {
            take_followed(events[i], events[i - 1]);
        }
    }
}

std::pair<long long, long long> resolve_render_dimensions(const ScenarioProject& project, const ScenarioEvent& event)
{
    // Wrapped in Json so that the same limits apply here as on reading.
    long long width = as_dimension(Json(project.width));
    long long height = as_dimension(Json(project.height));
    // Each side falls back by itself: a project of 0 by 720 with an event of 1280 by 640 gives
    // 1280 by 720. A side that neither supplies stays 0, which the caller has to handle.
    if (width == 0) {
        width = as_dimension(Json(event.width));
    }
    if (height == 0) {
        height = as_dimension(Json(event.height));
    }
    return {width, height};
}

}  // namespace qmr
