// The fuzz targets' seeds and every input that ever crashed or hung them, run
// through the same code as the fuzzers: each must open or be refused cleanly
// (under the sanitizer build, without a memory or undefined-behaviour error).

#include "fuzz/FuzzBodies.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{

void runAll(const char* kind, void (*body)(const uint8_t*, size_t))
{
    const juce::File root(LARIMO_FUZZ_DIR);
    int count = 0;

    for (const auto* folder : { "corpus", "crashers" })
    {
        for (const auto& f : root.getChildFile(folder).getChildFile(kind).findChildFiles(juce::File::findFiles, false, "*"))
        {
            if (f.getFileName().startsWithChar('.'))
                continue;

            SCOPED_TRACE(f.getFullPathName());
            juce::MemoryBlock bytes;
            ASSERT_TRUE(f.loadFileAsData(bytes));
            body(static_cast<const uint8_t*>(bytes.getData()), bytes.getSize());
            ++count;
        }
    }

    EXPECT_GT(count, 0);
}

} // namespace

TEST(FuzzCorpus, SourcesOpenOrAreRefusedCleanly)
{
    runAll("source", larimo::fuzz::readSource);
}

TEST(FuzzCorpus, SavedStatesLoadOrAreIgnoredCleanly)
{
    runAll("state", larimo::fuzz::loadState);
}
