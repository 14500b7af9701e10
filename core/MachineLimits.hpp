// What this process may really use of the machine: the processors it may run on and the memory
// it may take, after affinity, cgroup limits (v1 and v2) and resource limits.
#pragma once

#include <cstdint>
#include <string>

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
