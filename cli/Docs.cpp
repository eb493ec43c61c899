#include "cli/Docs.h"

#include "cli/Options.h"

namespace larimo::cli
{
namespace
{

// Text as roff prints it: a backslash is \e, a hyphen-minus \- (not a
// hyphen), a "~" an unbreakable space, and a line that would begin with a
// period or an apostrophe (a request) begins with \& instead.
juce::String roff(const juce::String& text)
{
    auto escaped = text.replace("\\", "\\e").replace("-", "\\-").replace("~", "\\ ");
    juce::StringArray lines;
    lines.addLines(escaped);

    for (auto& line : lines)
        if (line.startsWithChar('.') || line.startsWithChar('\''))
            line = "\\&" + line;

    return lines.joinIntoString("\n");
}

// Option names in bold; a value in italics when it is a name for what is
// given (FILE.html), in roman when it lists the choices (on|off).
juce::String roffSynopsis(const OptionHelp& entry)
{
    juce::StringArray names;
    for (const auto& name : entry.names)
        names.add("\\fB" + roff(name) + "\\fR");

    auto synopsis = names.joinIntoString(", ");

    if (entry.value.containsChar('|'))
        synopsis << " " << roff(entry.value);
    else if (entry.value.isNotEmpty())
        synopsis << " \\fI" << roff(entry.value) << "\\fR";

    return synopsis;
}

} // namespace

juce::String manPage(const juce::String& version)
{
    juce::String s;
    s << ".TH LARIMO 1 \"\" \"LARIMO " << version << "\" \"User Commands\"\n"
      << ".\\\" Made from the options' table in cli/Options.cpp by larimo_docs: edit that, not this.\n"
      << ".nh\n"  // words are not hyphenated at line ends: options and figures stay whole
      << ".SH NAME\nlarimo \\- enhance spoken-word recordings\n"
      << ".SH SYNOPSIS\n.B larimo\n[\\fIoptions\\fR] \\fIFILE\\fR...\n"
      << ".SH DESCRIPTION\n" << roff(kDescription) << "\n"
      << ".SH OPTIONS\n";

    for (const auto& entry : optionHelp())
        s << ".TP\n" << roffSynopsis(entry) << "\n" << roff(entry.text) << "\n";

    s << ".SH FILES\n" << roff(kDestinations) << "\n"
      << "A render is written into an unnamed file in the destination folder and only named when complete, so a "
         "cancelled, failed or killed run leaves no partial file.\n"
      << ".PP\n" << roff(kBatchSummary) << "\n"
      << ".SH EXIT STATUS\n" << roff(juce::String(kExitStatus).fromFirstOccurrenceOf(": ", false, false)) << "\n"
      << ".SH SEE ALSO\nThe application \\fBlarimo\\-app\\fR shows the same engine with a before/after preview.\n";
    return s;
}

juce::String markdownOptions()
{
    const auto cell = [](const juce::String& text) { return text.replace("|", "\\|").replace("~", " "); };

    juce::String s("| Option | Meaning |\n|---|---|\n");

    for (const auto& entry : optionHelp())
    {
        juce::StringArray names;
        for (const auto& name : entry.names)
            names.add(name);

        auto synopsis = names.joinIntoString("`, `");
        if (entry.value.isNotEmpty())
            synopsis << " " << entry.value;

        s << "| `" << cell(synopsis) << "` | " << cell(entry.text) << " |\n";
    }

    return s;
}

} // namespace larimo::cli
