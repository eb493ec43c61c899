// larimo_docs: writes the man page (larimo_docs man FILE) or prints the
// README's table of options (larimo_docs markdown), from the options' table.

#include "cli/Docs.h"

#include <iostream>

int main(int argc, char* argv[])
{
    const juce::String mode = argc > 1 ? argv[1] : "";

    if (mode == "man" && argc == 3)
        return juce::File(juce::String::fromUTF8(argv[2])).replaceWithText(larimo::cli::manPage(LARIMO_VERSION)) ? 0 : 1;

    if (mode == "markdown" && argc == 2)
    {
        std::cout << larimo::cli::markdownOptions();
        return 0;
    }

    std::cerr << "usage: larimo_docs man FILE | larimo_docs markdown\n";
    return 2;
}
