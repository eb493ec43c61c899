#include "cli/Inputs.h"

#include "cli/Names.h"
#include "engine/io/Messages.h"
#include "engine/io/SourceReader.h"

#include <sys/stat.h>
#include <unistd.h>

namespace larimo::cli
{

juce::String inputProblem(const juce::File& input)
{
    const auto bytes = bytesOf(input.getFullPathName());
    struct stat info {};

    if (::stat(bytes.c_str(), &info) != 0)
        return "No such file";

    if (S_ISDIR(info.st_mode))
        return "This is a folder, not a recording (name the files in it, as in folder/*.wav)";

    if (::access(bytes.c_str(), R_OK) != 0)
        return "Cannot read this file (no permission)";

    if (S_ISREG(info.st_mode) && info.st_size == 0)
        return "The file is empty (0 bytes)";

    // A name that is not UTF-8 reaches the decoders only through the links
    // the run makes; the run says so itself if nothing can read it.
    if (carriesRawBytes(input.getFullPathName()))
        return {};

    if (openSource(input) == nullptr)
        return juce::String("No decoder recognises this file as audio (LARIMO reads ") + kSourceFormatsText + ")";

    return {};
}

} // namespace larimo::cli
