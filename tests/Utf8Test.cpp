// Strict UTF-8 for text from files: what is valid, and what becomes U+FFFD.

#include "engine/io/Utf8.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace larimo;

TEST(Utf8, StrictFormsOnly)
{
    const std::pair<const char*, bool> cases[] = {
        { "plain", true },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99", true },  // two, three and four bytes
        { "\xc0\xa2", false },                                  // overlong "
        { "\xe0\x80\xaf", false },                              // overlong /
        { "\xed\xa0\x80", false },                              // a surrogate
        { "\xf4\x90\x80\x80", false },                          // above U+10FFFF
        { "\xc3", false },                                      // cut short
        { "\x80", false },                                      // a lone continuation byte
        { "\xff", false },
    };

    for (const auto& [text, valid] : cases)
        EXPECT_EQ(isStrictUtf8(text, std::strlen(text)), valid) << text;

    EXPECT_EQ(textOfBytes("a\xc0\xa2" "b\xc3", 5), juce::String(juce::CharPointer_UTF8("a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd")));
}
