#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace larimo
{

// Strict UTF-8, for text that comes from files: complete sequences in their
// shortest form, no surrogates, nothing above U+10FFFF. (The framework's
// own check lets overlong forms through, which its conversions then read
// past the end of.)

// The length of the valid sequence at the start of `s` (of `size` bytes),
// with its code point; 0 when it is not one.
inline size_t utf8Sequence(const unsigned char* s, size_t size, uint32_t& point)
{
    static constexpr uint32_t kLeast[] = { 0, 0x80, 0x800, 0x10000 };

    if (size == 0)
        return 0;

    const unsigned c = s[0];
    const int extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;

    if (extra < 0 || (size_t) extra >= size)
        return 0;

    point = extra == 0 ? c : c & (0x7fu >> (extra + 1));

    for (int k = 1; k <= extra; ++k)
    {
        if ((s[k] & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (s[k] & 0x3f);
    }

    if (point < kLeast[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;

    return (size_t) extra + 1;
}

inline bool isStrictUtf8(const char* text, size_t size)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    uint32_t point = 0;

    for (size_t i = 0; i < size;)
    {
        const auto n = utf8Sequence(s + i, size - i, point);
        if (n == 0)
            return false;
        i += n;
    }

    return true;
}

// The text of `size` bytes; each byte that does not begin a valid sequence
// becomes U+FFFD.
inline juce::String textOfBytes(const char* text, size_t size)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::u32string decoded;
    uint32_t point = 0;

    for (size_t i = 0; i < size;)
    {
        const auto n = utf8Sequence(s + i, size - i, point);
        decoded.push_back(n > 0 ? (char32_t) point : U'\ufffd');
        i += n > 0 ? n : 1;
    }

    return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const juce::juce_wchar*>(decoded.c_str())));
}

// The text of `size` bytes that are UTF-8 or, where they are not, Latin-1
// (as the text of WAV files is in practice): valid UTF-8 as it is, and
// otherwise each byte the character of its own number.
inline juce::String textOfUtf8OrLatin1(const char* text, size_t size)
{
    if (isStrictUtf8(text, size))
        return juce::String::fromUTF8(text, (int) size);

    std::u32string decoded;
    for (size_t i = 0; i < size; ++i)
        decoded.push_back((char32_t) (unsigned char) text[i]);

    return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const juce::juce_wchar*>(decoded.c_str())));
}

} // namespace larimo
