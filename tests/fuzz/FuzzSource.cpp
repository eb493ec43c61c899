// libFuzzer entry point: recordings as they are dropped.
#include "FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    larimo::fuzz::readSource(data, size);
    return 0;
}
