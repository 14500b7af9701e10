// What a joiner takes from its caller besides the matrix and the progress display.
#pragma once

#include <cstdint>

struct JoinOptions {
    /// A negative branch length moves onto the other edge of the joined pair.
    bool noNegativeLength = false;
    /// Threads for the sorted and disk joiners (the tree is the same for every count); 0 or
    /// less: all processors.
    int32_t threads = 0;
};
