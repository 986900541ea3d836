// Feeds arbitrary bytes to the settings loader as the content of
// "settings.json"; whatever it gets, the document must come back as an object
// that can be written again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/json_io.h"
#include "core/config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const qmr::Json document = qmr::settings_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document.is_object() || !document.contains("window")) {
        __builtin_trap();
    }
    try {
        qmr::to_json_text(document);
    } catch (const qmr::JsonError&) {
        __builtin_trap();  // the loader must never keep text it cannot write back
    }
    return 0;
}
