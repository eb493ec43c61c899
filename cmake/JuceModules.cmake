# Compiles the JUCE modules exactly once into one static library that every
# target links. Each module is already a single translation unit, so this is
# the slowest part of a clean build; everything else stays small.

find_package(Threads REQUIRED)

add_library(larimo_juce STATIC)

target_link_libraries(larimo_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::LARIMO_CODECS
        Threads::Threads
        ${CMAKE_DL_LIBS})

target_compile_definitions(larimo_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_JACK=1
        JUCE_JACK_CLIENT_NAME="LARIMO"
        JUCE_ALSA=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LV2=1
        JUCE_DSP_USE_STATIC_FFTW=1
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# Re-export what the module targets set privately, so that code linking this
# library sees the same configuration the modules were compiled with.
target_compile_definitions(larimo_juce
    INTERFACE $<TARGET_PROPERTY:larimo_juce,COMPILE_DEFINITIONS>)
target_include_directories(larimo_juce
    INTERFACE $<TARGET_PROPERTY:larimo_juce,INCLUDE_DIRECTORIES>)

# Hidden visibility and PIC: the library also ends up inside the plug-in's
# shared object, which must export nothing but its entry points.
set_target_properties(larimo_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# JUCE's own headers warn under GCC 12; keep those warnings out of the log.
target_compile_options(larimo_juce PRIVATE -w)
