// libFuzzer entry point: saved states as hosts hand them back.
#include "FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    larimo::fuzz::loadState(data, size);
    return 0;
}
