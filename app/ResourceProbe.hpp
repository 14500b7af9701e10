// What the machine offers the run: processors for the threads and the memory budget that
// decides the neighbour-joining variant, both as far as this process may really use them.
#pragma once

#include "core/MachineLimits.hpp"

/// Sets coresUsed to -c (the usable processors when 0 or absent), never more than the usable
/// processors; warns when more cores are asked for than there are.
void probeCores();
/// The memory budget in bytes: 0.8 of -m (MB) or of the memory the process may use; fatal when unknown.
double probeMemoryBudget();
