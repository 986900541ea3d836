/*
 * Finds workflow files on disk and reads default prompts and sizes out of them; separately, it
 * groups scenario events into chains. Discovery walks the given folders and hands each new .json
 * file to inspection, which parses it, requires certain node types and model texts, and only then
 * extracts the defaults. Extraction is heuristic: two recursive walkers visit the JSON and
 * callbacks judge values by member names and text. A file that fails a check yields no result
 * instead of an error, while missing defaults only add warnings. No state is kept between calls.
 */
#include "core/scenarios/workflows.h"

#include "core/base/text.h"

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>

#include "core/base/platform.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// A workflow larger than this is not read.
constexpr std::uintmax_t WORKFLOW_MAX_BYTES = 64 * 1024 * 1024;

// Compared with member names already folded to lower case, so an entry containing a capital would
// never match. The width and height lists follow the same rule.
const std::vector<std::string> PROMPT_KEYS = {"prompt", "negative_prompt", "negative", "positive",
                                              "text",   "positive_prompt"};
const std::vector<std::string> WIDTH_KEYS = {"width", "w"};
const std::vector<std::string> HEIGHT_KEYS = {"height", "h"};
// Node types are matched exactly, case included, and all of them must be present.
const std::vector<std::string> REQUIRED_NODE_TYPES = {"LoadImage", "UnetLoaderGGUF", "KSamplerAdvanced",
                                                      "WanImageToVideo"};
const std::vector<std::string> VIDEO_NODE_TYPES = {"CreateVideo", "SaveVideo"};
// Searched for in lower-cased text, so these entries must stay lower case.
const std::vector<std::string> REQUIRED_TEXTS = {"wan2.2-i2v", "light_high_noise", "light_low_noise"};

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Every string of the document, member names included, depth first.
void walk_strings(const Json& value, const std::function<void(const std::string&)>& yield)
{
    if (value.is_string()) {
        yield(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            yield(it.key());
            walk_strings(*it, yield);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) {
            walk_strings(item, yield);
        }
    }
}

// Every object member with its path of names (array positions count as
// names), depth first; array elements themselves are not yielded.
void walk_members(const Json& value, std::vector<std::string>& path,
                  const std::function<void(const std::vector<std::string>&, const Json&)>& yield)
{
    // One path vector is shared by the whole recursion: each push is undone by a pop after the
    // subtree, so the callback must copy names it wants to keep. For {"nodes":[{"title":"x"}]} the
    // callback gets the path nodes, then nodes, 0, title. A name is pushed before each yield, so
    // callbacks may use names.back() without checking for an empty path.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            path.push_back(it.key());
            yield(path, *it);
            walk_members(*it, path, yield);
            path.pop_back();
        }
    } else if (value.is_array()) {
        std::size_t index = 0;
        for (const Json& item : value) {
            path.push_back(std::to_string(index++));
            walk_members(item, path, yield);
            path.pop_back();
        }
    }
}

// Picks the longest candidate by utf8_length. The strict comparison lets the earliest win a tie,
// and an empty list gives an empty string.
std::string best_text(const std::vector<std::string>& candidates)
{
    std::string best;
    std::size_t best_length = 0;
    for (const std::string& candidate : candidates) {
        const std::size_t length = utf8_length(candidate);
        if (length > best_length) {
            best = candidate;
            best_length = length;
        }
    }
    return best;
}

std::string file_key(const fs::path& path) { return lower_ascii(platform::utf8_of(path.filename())); }

}  // namespace

bool workflow_contains_required_identifiers(const Json& document)
{
    // Stays empty when the document is not an object or has no "nodes" list, so the first required
    // type then fails the check. A missing or null type is recorded as an empty string, and any
    // other non-string type as its JSON text, so odd nodes do not throw.
    std::set<std::string> types;
    if (document.is_object()) {
        const auto nodes = document.find("nodes");
        if (nodes != document.end() && nodes->is_array()) {
            for (const Json& node : *nodes) {
                if (!node.is_object()) {
                    continue;
                }
                const auto type = node.find("type");
                types.insert(type == node.end() || type->is_null()
                                 ? std::string()
                                 : (type->is_string() ? type->get<std::string>() : type->dump()));
            }
        }
    }
    for (const std::string& required : REQUIRED_NODE_TYPES) {
        if (!types.count(required)) {
            return false;
        }
    }
    // Either video type is enough. The two positions are indexed directly, so an entry added to
    // the list would not be looked at here.
    if (!types.count(VIDEO_NODE_TYPES[0]) && !types.count(VIDEO_NODE_TYPES[1])) {
        return false;
    }
    // The space after each string keeps a match from spanning two neighbours: "wan2.2-" followed
    // by "i2v" does not count as "wan2.2-i2v". Member names are searched too, since the walker
    // yields them.
    std::string haystack;
    walk_strings(document, [&haystack](const std::string& text) {
        haystack += text;
        haystack += ' ';
    });
    haystack = lower_ascii(haystack);
    for (const std::string& text : REQUIRED_TEXTS) {
        if (haystack.find(text) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Sorts non-blank string members into negative, positive and generic candidates, then takes the
// longest of each kind, with generic ones filling in for a missing label.
std::pair<std::string, std::string> extract_prompts(const Json& document)
{
    std::vector<std::string> positive;
    std::vector<std::string> negative;
    std::vector<std::string> generic;
    std::vector<std::string> path;
    walk_members(document, path, [&](const std::vector<std::string>& names, const Json& value) {
        if (!value.is_string() || trim_blank(value.get_ref<const std::string&>()).empty()) {
            return;
        }
        const std::string& text = value.get_ref<const std::string&>();
        // The whole path is joined, so a label on any enclosing member counts: a string at
        // "negative" > "text" is a negative candidate although its own name is neutral.
        std::string path_text;
        for (const std::string& name : names) {
            path_text += (path_text.empty() ? "" : " ") + name;
        }
        path_text = lower_ascii(path_text);
        const std::string head = lower_ascii(utf8_head(text, 80));
        const std::string kept = trim_blank(text);
        // The negative test comes first, so a text whose path says "positive" but whose opening
        // contains "negative" is filed as negative.
        if (path_text.find("negative") != std::string::npos || head.find("negative") != std::string::npos) {
            negative.push_back(kept);
        } else if (path_text.find("positive") != std::string::npos || head.find("positive") != std::string::npos) {
            // Unlabelled strings need a known prompt name and a trimmed length above 8: length 8
            // is dropped, length 9 is kept.
            positive.push_back(kept);
        } else if (contains(PROMPT_KEYS, lower_ascii(names.back())) && utf8_length(kept) > 8) {
            generic.push_back(kept);
        }
    });
    const std::string chosen_positive = best_text(positive.empty() ? generic : positive);
    std::string chosen_negative = best_text(negative);
    // Without a labelled negative, the longest generic text that differs from the chosen positive
    // is used. With only generic texts of lengths 40 and 25, the first becomes the positive and
    // the second the negative; with a single one, the negative stays empty.
    if (negative.empty()) {
        std::vector<std::string> others;
        for (const std::string& candidate : generic) {
            if (candidate != chosen_positive) {
                others.push_back(candidate);
            }
        }
        chosen_negative = best_text(others);
    }
    return {chosen_positive, chosen_negative};
}

std::pair<long long, long long> extract_dimensions(const Json& document)
{
    long long width = 0;
    long long height = 0;
    std::vector<std::string> path;
    // Zero means both "not usable" from as_dimension and "not found yet" here, so the first usable
    // value for each side wins. Width and height are filled independently and may come from
    // different objects. Besides the listed names, suffixed ones such as "latent_width" match.
    walk_members(document, path, [&](const std::vector<std::string>& names, const Json& value) {
        const long long number = as_dimension(value);
        if (number == 0) {
            return;
        }
        const std::string key = lower_ascii(names.back());
        if (contains(WIDTH_KEYS, key) || ends_with(key, "_width")) {
            if (width == 0) {
                width = number;
            }
        } else if (contains(HEIGHT_KEYS, key) || ends_with(key, "_height")) {
            if (height == 0) {
                height = number;
            }
        }
    });
    return {width, height};
}

std::optional<WorkflowInfo> inspect_workflow(const fs::path& path)
{
    Json document;
    try {
        const std::string text = read_file_bytes(path, WORKFLOW_MAX_BYTES);
        // A file starting with the UTF-8 byte order mark is turned away before parsing.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
            return std::nullopt;
        }
        document = parse_json_text(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!workflow_contains_required_identifiers(document)) {
        return std::nullopt;
    }
    WorkflowInfo info;
    info.path = path;
    info.name = platform::utf8_of(path.stem());
    std::tie(info.positive_prompt, info.negative_prompt) = extract_prompts(document);
    std::tie(info.width, info.height) = extract_dimensions(document);
    if (info.positive_prompt.empty()) {
        info.warnings.push_back("Positive prompt not found.");
    }
    if (info.negative_prompt.empty()) {
        info.warnings.push_back("Negative prompt not found.");
    }
    if (info.width == 0 || info.height == 0) {
        info.warnings.push_back("Width/height not found.");
    }
    return info;
}

std::vector<WorkflowInfo> discover_compatible_workflows(const std::vector<std::string>& folders)
{
    std::vector<WorkflowInfo> found;
    // Shared by all the folders of one call, so a file reachable through overlapping folders or a
    // link is reported once.
    std::set<std::string> seen;
    // Top-down: a folder's own files, then its sub-folders in name order.
    std::function<void(const fs::path&)> visit = [&](const fs::path& folder) {
        std::error_code error;
        std::vector<fs::path> files;
        std::vector<fs::path> subfolders;
        // The error_code overloads keep an unreadable folder from throwing. An error ends the
        // listing, and entries gathered before it are still processed.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code kind_error;
            // Tested before is_directory, which looks through links and would otherwise let a link
            // to a parent folder cause endless recursion.
            if (it->is_symlink(kind_error)) {
                if (it->is_regular_file(kind_error)) {
                    files.push_back(it->path());
                }
                continue;  // links to folders are not followed
            }
            if (it->is_directory(kind_error)) {
                // The name is lower-cased before the lookup, so "Models" is skipped as well. Only
                // sub-folders are tested; a folder passed in by the caller is searched whatever
                // its name.
                if (!contains(WORKFLOW_DISCOVERY_EXCLUDED_DIRS, file_key(it->path()))) {
                    subfolders.push_back(it->path());
                }
            } else if (it->is_regular_file(kind_error)) {
                files.push_back(it->path());
            }
        }
        const auto by_name = [](const fs::path& a, const fs::path& b) { return file_key(a) < file_key(b); };
        std::sort(files.begin(), files.end(), by_name);
        std::sort(subfolders.begin(), subfolders.end(), by_name);
        for (const fs::path& file : files) {
            if (lower_ascii(file.extension().string()) != ".json") {
                continue;
            }
            std::error_code resolve_error;
            const fs::path resolved = fs::weakly_canonical(file, resolve_error);
            // The key is recorded before inspection, so a rejected file is not read again when met
            // a second time. If the path cannot be resolved, the path as found serves as the key.
            if (!seen.insert(lower_ascii(platform::utf8_of(resolve_error ? file : resolved))).second) {
                continue;
            }
            if (auto info = inspect_workflow(file)) {
                found.push_back(std::move(*info));
            }
        }
        for (const fs::path& subfolder : subfolders) {
            visit(subfolder);
        }
    };
    for (const std::string& folder_text : folders) {
        const fs::path folder = platform::path_of_utf8(folder_text);
        std::error_code error;
        if (fs::is_directory(folder, error)) {
            visit(folder);
        }
    }
    return found;
}

std::vector<ChainInfo> detect_last_frame_chains(const std::vector<ScenarioEvent>& events)
{
    std::vector<ChainInfo> chains;
    // Starts at 1 because a chain needs an event before it; a flag on the very first event is
    // therefore ignored.
    std::size_t position = 1;
    while (position < events.size()) {
        if (!events[position].use_previous_last_frame) {
            ++position;
            continue;
        }
        ChainInfo chain;
        chain.chain_id = "chain_" + std::to_string(chains.size() + 1);
        // The event before the first flagged one opens the chain although its own flag is not set,
        // or is ignored at position 0. With flags no, yes, yes, no, yes, events 0, 1, 2 form
        // chain_1 and events 3, 4 form chain_2.
        chain.event_ids.push_back(events[position - 1].id);
        // Consumes the whole run, leaving position at an unflagged event or the end, so no event
        // lands in two chains.
        while (position < events.size() && events[position].use_previous_last_frame) {
            chain.event_ids.push_back(events[position].id);
            ++position;
        }
        chains.push_back(std::move(chain));
    }
    return chains;
}

}  // namespace qmr
