// gnustep-base includes this header of another Objective-C runtime for its blocks support; the
// blocks runtime of this system declares the same functions in <Block.h>.
#pragma once
#include <Block.h>
