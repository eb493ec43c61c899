#pragma once

// A bound on the ID3v2 tags at the front of a file. FFmpeg's ID3v2 reader
// files each frame into a dictionary that it searches end to end for every
// entry it adds, so its time grows with the square of the frame count: an
// MP3 with 50,000 TXXX frames takes seconds each time it is opened. A tag
// with more frames than any recording needs is shown to FFmpeg cut down to
// its first frames, in place of the tag itself.

#include <cstdint>
#include <string>

namespace larimo
{

// The most ID3v2 frames FFmpeg is shown, over all the tags at a file's start.
inline constexpr int kMaxId3Frames = 1024;

struct Id3Bound
{
    // Empty: the file as it is. Otherwise the tags as FFmpeg sees them, in
    // place of the file's first `replaced` bytes.
    std::string tags;
    int64_t replaced = 0;
    int droppedFrames = 0;  // left out of `tags`
};

// The bound for the file open as `fd` (of `size` bytes): its ID3v2 tags
// (versions 2.2 to 2.4, one after another) walked frame by frame, the frames
// after the first `maxFrames` left out. A file without such tags, or with no
// more frames than that, is left as it is.
Id3Bound boundId3(int fd, int64_t size, int maxFrames = kMaxId3Frames);

} // namespace larimo
