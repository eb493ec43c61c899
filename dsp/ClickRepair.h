#pragma once
// PLACEHOLDER (not to be committed): the interface the de-clicker keeps.
#include <vector>
namespace larimo
{
struct ClickRegion { int start = 0; int length = 0; };
class ClickRepair
{
public:
    void prepare(double sampleRate, int maxBlockSamples);
    int margin() const noexcept { return 512; }
    void detect(const float* const* channels, int numChannels, int n, std::vector<ClickRegion>& found);
    void repair(float* const* channels, int numChannels, int n, const std::vector<ClickRegion>& regions);
};
}
