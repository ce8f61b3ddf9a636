#include "engine/XmlTextGuard.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <string_view>

namespace
{
bool isAsciiLetter (char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit (char c) noexcept { return c >= '0' && c <= '9'; }
bool isHexDigit (char c) noexcept { return isAsciiDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3629 UTF-8 up to the first zero byte, the parser's end of text. JUCE's own check lets overlong
// forms and surrogates through; its string pool then takes such a name for an earlier, equal-reading
// one, so what a restore keeps would depend on what was restored before.
bool isStrictUtf8 (std::string_view text) noexcept
{
    for (size_t i = 0; i < text.size();)
    {
        const auto c = (unsigned char) text[i];

        if (c < 0x80)
        {
            ++i;
            continue;
        }

        int extra = 0;
        unsigned char low = 0x80, high = 0xbf;

        // clang-format off
        if (c >= 0xc2 && c <= 0xdf)      extra = 1;
        else if (c == 0xe0)              { extra = 2; low = 0xa0; }
        else if (c == 0xed)              { extra = 2; high = 0x9f; }
        else if (c >= 0xe1 && c <= 0xef) extra = 2;
        else if (c == 0xf0)              { extra = 3; low = 0x90; }
        else if (c == 0xf4)              { extra = 3; high = 0x8f; }
        else if (c >= 0xf1 && c <= 0xf3) extra = 3;
        else                             return false;
        // clang-format on

        if (i + (size_t) extra >= text.size())
            return false;

        const auto second = (unsigned char) text[i + 1];

        if (second < low || second > high)
            return false;

        for (int k = 2; k <= extra; ++k)
            if (((unsigned char) text[i + (size_t) k] & 0xc0) != 0x80)
                return false;

        i += (size_t) extra + 1;
    }

    return true;
}

int hexValue (char c) noexcept { return isAsciiDigit (c) ? c - '0' : ((c | 0x20) - 'a' + 10); }

// After the '&': "name;", "#digits;" or "#xhexdigits;", with at least one character before the ';'.
// A character reference must name a Unicode scalar value: JUCE would store a larger one and write it
// back as a negative number that no longer reads, and a surrogate as text that is not UTF-8.
bool isCompleteReference (std::string_view rest) noexcept
{
    size_t i = 0;

    if (i < rest.size() && rest[i] == '#')
    {
        ++i;
        const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
        i += hex ? 1 : 0;
        const auto first = i;
        long codePoint = 0;

        while (i < rest.size() && (hex ? isHexDigit (rest[i]) : isAsciiDigit (rest[i])))
        {
            codePoint = codePoint * (hex ? 16 : 10) + (hex ? hexValue (rest[i]) : rest[i] - '0');

            if (codePoint > 0x10ffff)
                return false;

            ++i;
        }

        // A surrogate would be stored as text that no longer reads as UTF-8.
        if (codePoint >= 0xd800 && codePoint <= 0xdfff)
            return false;

        return i > first && i < rest.size() && rest[i] == ';';
    }

    if (i >= rest.size() || ! (isAsciiLetter (rest[i]) || rest[i] == '_' || rest[i] == ':'))
        return false;

    while (i < rest.size()
           && (isAsciiLetter (rest[i]) || isAsciiDigit (rest[i]) || rest[i] == '_' || rest[i] == ':' || rest[i] == '-' || rest[i] == '.'))
        ++i;

    return i < rest.size() && rest[i] == ';';
}
} // namespace

bool isSafeXmlText (const char* text, int numBytes) noexcept
{
    if (text == nullptr || numBytes <= 0)
        return true;

    auto view = std::string_view (text, (size_t) numBytes);
    view = view.substr (0, view.find ('\0'));

    if (! isStrictUtf8 (view))
        return false;

    // Every '&' must open a complete reference. The parser steps over whatever ends the digits of a
    // hexadecimal one, the terminating zero included, and hands the "name" of an unknown one back to
    // itself as markup when it starts with '<', re-reading text cut off at the ';'.
    for (auto amp = view.find ('&'); amp != std::string_view::npos; amp = view.find ('&', amp + 1))
        if (! isCompleteReference (view.substr (amp + 1)))
            return false;

    // Entities a document type declares are expanded and parsed again the same way.
    for (auto bang = view.find ("<!"); bang != std::string_view::npos; bang = view.find ("<!", bang + 2))
    {
        const auto word = view.substr (bang + 2, 7);

        if (word.size() == 7 && std::equal (word.begin(), word.end(), "DOCTYPE", [] (char a, char b) { return (a & ~0x20) == b; }))
            return false;
    }

    // Only a declaration at the very start may open with "<?"; the parser skips those, while one
    // inside an element followed by text makes it return to the same place for ever.
    const auto declaration = view.find ("<?");

    return declaration == std::string_view::npos
           || (view.find_first_not_of (" \t\r\n") == declaration && view.find ("<?", declaration + 2) == std::string_view::npos);
}

bool isSafeStateBlob (const void* data, int sizeInBytes) noexcept
{
    if (data == nullptr || sizeInBytes < 9)
        return true;

    const auto* bytes = static_cast<const char*> (data);
    const auto magic = juce::ByteOrder::littleEndianInt (bytes);
    const auto length = (int) juce::ByteOrder::littleEndianInt (bytes + 4);

    return magic != 0x21324356 || length <= 0 || isSafeXmlText (bytes + 8, juce::jmin (length, sizeInBytes - 8));
}
