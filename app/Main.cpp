/*
 * Supplies the program's entry point through JUCE's macro, with LarimoApplication as application
 * object.
 */
#include "app/StandaloneApp.h"

START_JUCE_APPLICATION(LarimoApplication)
