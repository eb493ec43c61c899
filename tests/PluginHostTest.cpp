// The built VST3 and LV2 bundles, loaded by the framework's own plug-in hosting
// as a DAW would: identity, parameters, programs, audio and saved state.

#include <juce_audio_processors/juce_audio_processors.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

using larimo::test::ScopedHome;
using larimo::test::TempDir;

namespace
{

// A plug-in by its path (VST3) or its URI (LV2).
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(juce::AudioPluginFormat& format, const juce::String& identifier)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, identifier);
    EXPECT_EQ(types.size(), 1) << identifier;
    if (types.isEmpty())
        return nullptr;

    EXPECT_EQ(types[0]->name, "LARIMO");
    EXPECT_EQ(types[0]->manufacturerName, "KESTRO");

    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

// True when this process has mapped the given shared library (by its real path).
bool isMapped(const juce::File& library)
{
    std::error_code error;
    const auto path = std::filesystem::canonical(library.getFullPathName().toStdString(), error).string();
    if (error)
        return false;

    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.ends_with(" " + path))
            return true;
    return false;
}

void checkPlugin(juce::AudioPluginFormat& format, const juce::String& identifier, const juce::File& library)
{
    auto plugin = loadPlugin(format, identifier);
    ASSERT_NE(plugin, nullptr);
    // The code running is the bundle under test, not a copy installed elsewhere.
    EXPECT_TRUE(isMapped(library)) << library.getFullPathName();

    // Hosts may order programs as they like (LV2 lists presets by name).
    juce::StringArray programs;
    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        programs.add(plugin->getProgramName(i));
    programs.sort(false);
    EXPECT_EQ(programs, juce::StringArray({ "Headroom (-6 dB peak)", "Loud (0 dB peak)", "Podcast (-3 dB peak)" }));

    juce::StringArray names;
    for (auto* p : plugin->getParameters())
        names.add(p->getName(100));
    EXPECT_TRUE(names.contains("Target Output Level")) << names.joinIntoString(", ");
    EXPECT_TRUE(names.contains("Quality")) << names.joinIntoString(", ");

    // Audio passes, stereo in and out.
    plugin->enableAllBuses();
    plugin->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    for (int i = 0; i < 512; ++i)
    {
        buffer.setSample(0, i, 0.5f * std::sin(0.05f * (float) i));
        buffer.setSample(1, i, 0.25f * std::sin(0.05f * (float) i));
    }
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
        plugin->processBlock(buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE(std::isfinite(buffer.getSample(ch, i)));
    EXPECT_GT(buffer.getMagnitude(0, 0, 512), 0.1f);

    // Saved state survives a round trip through the host. (An LV2 plug-in
    // reports restored parameter values from its next audio block.)
    auto* target = plugin->getParameters()[names.indexOf("Target Output Level")];
    target->setValueNotifyingHost(1.0f);  // "-6 dB"
    plugin->processBlock(buffer, midi);
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    target->setValueNotifyingHost(0.0f);
    plugin->processBlock(buffer, midi);
    EXPECT_EQ(target->getCurrentValueAsText(), "0 dB");
    plugin->setStateInformation(state.getData(), (int) state.getSize());
    plugin->processBlock(buffer, midi);
    EXPECT_EQ(target->getCurrentValueAsText(), "-6 dB");
    plugin->releaseResources();
}

// The bundle as built, or as installed under $LARIMO_INSTALLED_LIB (lib/vst3, lib/lv2).
juce::File bundle(const juce::File& built, const char* installed)
{
    if (const char* lib = std::getenv("LARIMO_INSTALLED_LIB"))
        return juce::File(lib).getChildFile(installed);

    return built;
}

} // namespace

TEST(PluginHost, Vst3BundleLoadsAndRuns)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    // the bundle: LARIMO.vst3/Contents/x86_64-linux/LARIMO.so
    const auto vst3 = bundle(juce::File(LARIMO_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory(),
                             "vst3/LARIMO.vst3");
    checkPlugin(format, vst3.getFullPathName(), vst3.getChildFile("Contents/x86_64-linux/LARIMO.so"));
}

TEST(PluginHost, Lv2BundleLoadsAndRuns)
{
    // The framework's LV2 hosting loads every bundle in ~/.lv2, then in the
    // system's folders, when the format is made, and of two plug-ins with one
    // URI lilv keeps the first. A home of our own whose .lv2 holds only the
    // bundle under test makes it the one found by our URI, whatever else is
    // installed (another copy of ours included).
    const auto lv2 = bundle(juce::File(LARIMO_LV2_BINARY).getParentDirectory(), "lv2/LARIMO.lv2");
    TempDir home;
    ASSERT_TRUE(home.file(".lv2").createDirectory());
    ASSERT_TRUE(lv2.createSymbolicLink(home.file(".lv2/LARIMO.lv2"), false));
    ScopedHome scopedHome(home.path());

    juce::ScopedJuceInitialiser_GUI juce;
    juce::LV2PluginFormat format;
    checkPlugin(format, "https://kestro.audio/plugins/larimo", lv2.getChildFile("libLARIMO.so"));
}
