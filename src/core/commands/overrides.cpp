/*
 * Lays command parameters over a copy of a settings section, converting each one to the type its
 * key is expected to have. The type comes from the defaults document where it knows the key,
 * otherwise from the saved value.
 */
#include "core/commands/overrides.h"

#include <stdexcept>
#include <string>

#include "core/base/values.h"
#include "core/config/settings.h"

namespace qmr {

Json section_with_overrides(const SettingsStore& settings, std::string_view section, const Json& parameters)
{
    Json values = settings.get(section);
    if (!values.is_object()) {
        values = Json::object();
    }
    const Json& defaults_document = settings_defaults();
    const auto defaults = defaults_document.find(std::string(section));
    if (!parameters.is_object()) {
        return values;
    }
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        const std::string& name = it.key();
        Json kind = values.contains(name) ? values[name] : Json();
        // The default wins over the saved value as the model for the type, so a number saved by
        // hand as text is still read as a number.
        if (defaults != defaults_document.end() && defaults->is_object() && defaults->contains(name)) {
            kind = (*defaults)[name];
        } else if (!values.contains(name)) {
            // A name found neither in the defaults nor in the saved section is passed over without
            // an error.
            continue;
        }
        const Json& given = it.value();
        if (kind.is_boolean()) {
            const auto flag = flag_value(given);
            if (!flag) {
                throw std::invalid_argument("Not a yes/no value for " + name + ": " + text_value(given));
            }
            // This must be tested before is_number, which is also true for integers.
            values[name] = *flag;
        } else if (kind.is_number_integer()) {
            values[name] = require_whole_number(given, name);
        } else if (kind.is_number()) {
            values[name] = require_real_number(given, name);
        } else if (kind.is_string()) {
            values[name] = text_value(given);
        } else {
            // No scalar type to convert to (null, array or object), so the given value is taken
            // unchanged.
            values[name] = given;
        }
    }
    return values;
}

}  // namespace qmr
