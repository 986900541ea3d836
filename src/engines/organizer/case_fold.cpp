/*
 * Folds UTF-8 text for caseless comparison in one pass from left to right. ASCII is lowered
 * directly; any other character is decoded to its code point, looked up in a table of foldings
 * that give several characters, and otherwise folded by Qt and encoded again. Bytes that do not
 * decode are copied one at a time, so the pass moves forward on every input. The only shared data
 * is the constant table.
 */
#include "engines/organizer/case_fold.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <QChar>

namespace qmr {

namespace {

// The table of these is searched by halves in case_fold, so its entries must stay in ascending
// order of code, each code once. The folded text is appended as it stands and not folded again, so
// it must already be in folded form.
struct FullFold {
    char32_t code;
    const char* folded;
};

// The characters whose full folding is more than one character (status F of
// the Unicode case folding data); every other character folds to one
// character, which Qt knows.
constexpr FullFold FULL_FOLDS[] = {
    {0x00DF, "ss"},
    {0x0130, "i\u0307"},
    {0x0149, "\u02BCn"},
    {0x01F0, "j\u030C"},
    {0x0390, "\u03B9\u0308\u0301"},
    {0x03B0, "\u03C5\u0308\u0301"},
    {0x0587, "\u0565\u0582"},
    {0x1E96, "h\u0331"},
    {0x1E97, "t\u0308"},
    {0x1E98, "w\u030A"},
    {0x1E99, "y\u030A"},
    {0x1E9A, "a\u02BE"},
    {0x1E9E, "ss"},
    {0x1F50, "\u03C5\u0313"},
    {0x1F52, "\u03C5\u0313\u0300"},
    {0x1F54, "\u03C5\u0313\u0301"},
    {0x1F56, "\u03C5\u0313\u0342"},
    {0x1F80, "\u1F00\u03B9"},
    {0x1F81, "\u1F01\u03B9"},
    {0x1F82, "\u1F02\u03B9"},
    {0x1F83, "\u1F03\u03B9"},
    {0x1F84, "\u1F04\u03B9"},
    {0x1F85, "\u1F05\u03B9"},
    {0x1F86, "\u1F06\u03B9"},
    {0x1F87, "\u1F07\u03B9"},
    {0x1F88, "\u1F00\u03B9"},
    {0x1F89, "\u1F01\u03B9"},
    {0x1F8A, "\u1F02\u03B9"},
    {0x1F8B, "\u1F03\u03B9"},
    {0x1F8C, "\u1F04\u03B9"},
    {0x1F8D, "\u1F05\u03B9"},
    {0x1F8E, "\u1F06\u03B9"},
    {0x1F8F, "\u1F07\u03B9"},
    {0x1F90, "\u1F20\u03B9"},
    {0x1F91, "\u1F21\u03B9"},
    {0x1F92, "\u1F22\u03B9"},
    {0x1F93, "\u1F23\u03B9"},
    {0x1F94, "\u1F24\u03B9"},
    {0x1F95, "\u1F25\u03B9"},
    {0x1F96, "\u1F26\u03B9"},
    {0x1F97, "\u1F27\u03B9"},
    {0x1F98, "\u1F20\u03B9"},
    {0x1F99, "\u1F21\u03B9"},
    {0x1F9A, "\u1F22\u03B9"},
    {0x1F9B, "\u1F23\u03B9"},
    {0x1F9C, "\u1F24\u03B9"},
    {0x1F9D, "\u1F25\u03B9"},
    {0x1F9E, "\u1F26\u03B9"},
    {0x1F9F, "\u1F27\u03B9"},
    {0x1FA0, "\u1F60\u03B9"},
    {0x1FA1, "\u1F61\u03B9"},
    {0x1FA2, "\u1F62\u03B9"},
    {0x1FA3, "\u1F63\u03B9"},
    {0x1FA4, "\u1F64\u03B9"},
    {0x1FA5, "\u1F65\u03B9"},
    {0x1FA6, "\u1F66\u03B9"},
    {0x1FA7, "\u1F67\u03B9"},
    {0x1FA8, "\u1F60\u03B9"},
    {0x1FA9, "\u1F61\u03B9"},
    {0x1FAA, "\u1F62\u03B9"},
    {0x1FAB, "\u1F63\u03B9"},
    {0x1FAC, "\u1F64\u03B9"},
    {0x1FAD, "\u1F65\u03B9"},
    {0x1FAE, "\u1F66\u03B9"},
    {0x1FAF, "\u1F67\u03B9"},
    {0x1FB2, "\u1F70\u03B9"},
    {0x1FB3, "\u03B1\u03B9"},
    {0x1FB4, "\u03AC\u03B9"},
    {0x1FB6, "\u03B1\u0342"},
    {0x1FB7, "\u03B1\u0342\u03B9"},
    {0x1FBC, "\u03B1\u03B9"},
    {0x1FC2, "\u1F74\u03B9"},
    {0x1FC3, "\u03B7\u03B9"},
    {0x1FC4, "\u03AE\u03B9"},
    {0x1FC6, "\u03B7\u0342"},
    {0x1FC7, "\u03B7\u0342\u03B9"},
    {0x1FCC, "\u03B7\u03B9"},
    {0x1FD2, "\u03B9\u0308\u0300"},
    {0x1FD3, "\u03B9\u0308\u0301"},
    {0x1FD6, "\u03B9\u0342"},
    {0x1FD7, "\u03B9\u0308\u0342"},
    {0x1FE2, "\u03C5\u0308\u0300"},
    {0x1FE3, "\u03C5\u0308\u0301"},
    {0x1FE4, "\u03C1\u0313"},
    {0x1FE6, "\u03C5\u0342"},
    {0x1FE7, "\u03C5\u0308\u0342"},
    {0x1FF2, "\u1F7C\u03B9"},
    {0x1FF3, "\u03C9\u03B9"},
    {0x1FF4, "\u03CE\u03B9"},
    {0x1FF6, "\u03C9\u0342"},
    {0x1FF7, "\u03C9\u0342\u03B9"},
    {0x1FFC, "\u03C9\u03B9"},
    {0xFB00, "ff"},
    {0xFB01, "fi"},
    {0xFB02, "fl"},
    {0xFB03, "ffi"},
    {0xFB04, "ffl"},
    {0xFB05, "st"},
    {0xFB06, "st"},
    {0xFB13, "\u0574\u0576"},
    {0xFB14, "\u0574\u0565"},
    {0xFB15, "\u0574\u056B"},
    {0xFB16, "\u057E\u0576"},
    {0xFB17, "\u0574\u056D"},
};

// The code point starting at `at` and its length in bytes; length 0 for a
// byte that does not start well-formed UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass for ASCII
    // in the test below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t code = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, and is refused.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    // Must come before the loop, which would otherwise read past the end of a text cut inside a
    // character.
    if (at + length > text.size()) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return {0, 0};
        }
        // Each following byte adds six bits: C3 9F starts as 3 and becomes (3 << 6) | 0x1F = 0xDF.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Surrogates and values above 0x10FFFF fit the bit pattern but are not characters in UTF-8.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        return {0, 0};
    }
    return {code, length};
}

// The reverse of decode_at, without checks of its own: the caller must pass a valid code point.
// 0xE9 gives C3 A9.
void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string case_fold(std::string_view text)
{
    std::string out;
    // Only a first guess, since folding can lengthen the text: U+0390 takes two bytes and its
    // folding six.
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead);
            ++at;
            continue;
        }
        const auto [code, length] = decode_at(text, at);
        // Skipping just one byte lets the next character be read normally: after a stray E2, a
        // following "A" still becomes "a".
        if (length == 0) {
            out += text[at];
            ++at;
            continue;
        }
        const auto* found = std::lower_bound(std::begin(FULL_FOLDS), std::end(FULL_FOLDS), code,
                                             [](const FullFold& fold, char32_t value) { return fold.code < value; });
        // The search gives the first entry not below the code, which may be the end or another
        // character's entry, so both tests are needed, the end first.
        if (found != std::end(FULL_FOLDS) && found->code == code) {
            out += found->folded;
        } else {
            append_utf8(out, QChar::toCaseFolded(code));
        }
        // Advances by the length read, not written: U+212A takes three bytes here but folds to the
        // single byte "k".
        at += length;
    }
    return out;
}

}  // namespace qmr
