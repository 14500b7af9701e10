#include "core/MachineLimits.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The process's cgroup directories for a controller, from its own up to the root of each
// hierarchy that may hold it. Limits are inherited, so every level counts; levels missing in
// this mount namespace (a container sees its own cgroup as the root) are skipped by the readers.
std::vector<std::string> cgroupDirectories(const CgroupFiles& files, const std::string& controller) {
    std::vector<std::string> directories;
    std::ifstream in(files.membership);
    std::string line;
    while (std::getline(in, line)) {
        // id:controllers:path; v2 has id 0 and no controllers.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::vector<std::string> mounts;
        if (controllers.empty()) {
            mounts = {files.root, files.root + "/unified"};
        } else {
            const std::string padded = "," + controllers + ",";
            if (padded.find("," + controller + ",") == std::string::npos) continue;
            mounts = {files.root + "/" + controllers};
            if (controllers != controller) mounts.push_back(files.root + "/" + controller);
        }
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        for (const std::string& mount : mounts) {
            for (std::string level = path;; level.resize(level.rfind('/'))) {
                directories.push_back(mount + level);
                if (level.rfind('/') == std::string::npos) break;
            }
        }
    }
    return directories;
}

// The first two words of a file; none when it cannot be read.
std::vector<std::string> words(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> found;
    std::string word;
    while (found.size() < 2 && in >> word)
        found.push_back(word);
    return found;
}

// A non-negative decimal number; 0 for "max", "-1" and anything else that is no limit.
uint64_t limitValue(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(text);
}

} // namespace

uint64_t cgroupMemoryLimit(const CgroupFiles& files) {
    uint64_t smallest = 0;
    for (const std::string& directory : cgroupDirectories(files, "memory")) {
        for (const char* name : {"/memory.max", "/memory.limit_in_bytes"}) {
            const auto content = words(directory + name);
            const uint64_t limit = content.empty() ? 0 : limitValue(content[0]);
            if (limit > 0 && (smallest == 0 || limit < smallest)) smallest = limit;
        }
    }
    return smallest;
}

int32_t cgroupProcessorQuota(const CgroupFiles& files) {
    double smallest = 0;
    const auto consider = [&](uint64_t quota, uint64_t period) {
        if (quota == 0 || period == 0) return;
        const double processors = static_cast<double>(quota) / static_cast<double>(period);
        if (smallest == 0 || processors < smallest) smallest = processors;
    };
    for (const std::string& directory : cgroupDirectories(files, "cpu")) {
        const auto v2 = words(directory + "/cpu.max");
        if (v2.size() == 2) consider(limitValue(v2[0]), limitValue(v2[1]));
        const auto quota = words(directory + "/cpu.cfs_quota_us");
        const auto period = words(directory + "/cpu.cfs_period_us");
        if (!quota.empty() && !period.empty()) consider(limitValue(quota[0]), limitValue(period[0]));
    }
    if (smallest == 0) return 0;
    return static_cast<int32_t>(std::min(std::ceil(smallest), 1e9));
}

int32_t usableProcessors() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    int32_t usable = online > 0 ? static_cast<int32_t>(std::min(online, 1L << 30)) : 1;
    // The mask is sized for the configured processors, which may exceed CPU_SETSIZE.
    const long configured = std::max(sysconf(_SC_NPROCESSORS_CONF), online);
    const size_t count = static_cast<size_t>(std::max(configured, 1L));
    cpu_set_t* mask = CPU_ALLOC(count);
    if (mask) {
        const size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, mask);
        if (sched_getaffinity(0, size, mask) == 0) {
            const int allowed = CPU_COUNT_S(size, mask);
            if (allowed > 0) usable = std::min(usable, allowed);
        }
        CPU_FREE(mask);
    }
    const int32_t quota = cgroupProcessorQuota();
    if (quota > 0) usable = std::min(usable, quota);
    return std::max(usable, 1);
}

uint64_t usableMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    uint64_t total =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    const auto lower = [&](uint64_t limit) {
        if (limit > 0 && (total == 0 || limit < total)) total = limit;
    };
    lower(cgroupMemoryLimit());
    // Under ulimit -v only the address space not yet mapped is left for the matrices.
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        uint64_t mapped = 0;
        std::ifstream statm("/proc/self/statm");
        if (statm >> mapped && pageSize > 0) mapped *= static_cast<uint64_t>(pageSize);
        const auto limit = static_cast<uint64_t>(space.rlim_cur);
        lower(limit > mapped ? limit - mapped : 1);
    }
    return total;
}
