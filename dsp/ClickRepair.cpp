#include "dsp/ClickRepair.h"
namespace larimo
{
void ClickRepair::prepare(double, int) {}
void ClickRepair::detect(const float* const*, int, int, std::vector<ClickRegion>&) {}
void ClickRepair::repair(float* const*, int, int, const std::vector<ClickRegion>&) {}
}
