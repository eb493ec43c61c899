#include "dsp/StereoFix.h"
