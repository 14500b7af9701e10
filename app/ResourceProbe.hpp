// What the machine offers the run: processors for the threads and the memory budget that
// decides the neighbour-joining variant, both as far as this process may really use them.
#pragma once

#include <cstdint>
#include <string>

/// Sets coresUsed to -c (the usable processors when 0 or absent), never more than the usable
/// processors; warns when more cores are asked for than there are.
void probeCores();
/// The memory budget in bytes: 0.8 of -m (MB) or of the memory the process may use; fatal when unknown.
double probeMemoryBudget();

/// Where the process's cgroup membership and the cgroup hierarchy are read (a fake tree in tests).
struct CgroupFiles {
    std::string membership = "/proc/self/cgroup";
    std::string root = "/sys/fs/cgroup";
};

/// The smallest memory limit on the path from the process's cgroup to the root, cgroup v2
/// (memory.max) or v1 (memory.limit_in_bytes); 0 when none is set.
uint64_t cgroupMemoryLimit(const CgroupFiles& files = {});
/// The smallest CPU quota on that path in processors, rounded up (v2 cpu.max, v1
/// cpu.cfs_quota_us / cpu.cfs_period_us); 0 when none is set.
int32_t cgroupProcessorQuota(const CgroupFiles& files = {});

/// Processors this process may run on: the online ones, lowered to the affinity mask and to the
/// cgroup CPU quota; at least 1.
int32_t usableProcessors();
/// Memory the process may use in bytes: the physical memory, lowered to the cgroup limit and to
/// the address space left under RLIMIT_AS; 0 if unknown.
uint64_t usableMemoryBytes();
