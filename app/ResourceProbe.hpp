// What the machine offers the run: processors for the distance stage and the memory budget
// that decides the neighbour-joining variant.
#pragma once

#include <cstdint>

/// Sets coresUsed from the processor count and -c, warning when more cores are asked for than exist.
void probeCores();
/// The memory budget in bytes: 0.8 of -m (MB) or of the machine's memory; fatal when unknown.
double probeMemoryBudget();

/// Processors the operating system reports.
int32_t processorCount();
/// Physical memory in bytes, lowered to the cgroup memory limit when a container sets one; 0 if unknown.
uint64_t physicalMemoryBytes();
