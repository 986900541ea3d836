// Every test program takes the locale of its environment, as the window does
// (Qt's application object sets it on Linux). ctest also runs some programs
// under a decimal-comma locale (with_comma_locale.sh): there, a number written
// or read through the C library's locale shows up as "0,5" and fails a case.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const bool USER_LOCALE_TAKEN = [] {
    std::setlocale(LC_ALL, "");
    if (std::getenv("QMR_EXPECT_COMMA_LOCALE") != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
        std::fprintf(stderr, "The decimal-comma locale %s did not take effect.\n", std::getenv("LANG"));
        std::exit(1);
    }
    return true;
}();

}  // namespace
