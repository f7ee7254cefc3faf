#include "common.h"

#include <dirent.h>
#include <sched.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

// Reads one decimal integer from a small kernel attribute file.
bool read_int_file(const std::string & path, long & value) {
    FILE * f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fscanf(f, "%ld", &value) == 1;
    fclose(f);
    return ok;
}

// "cpu" followed by digits only: the per-CPU folders, not cpufreq, cpuidle and the like.
bool is_cpu_folder(const char * name) {
    if (name[0] != 'c' || name[1] != 'p' || name[2] != 'u' || name[3] == '\0') {
        return false;
    }
    for (const char * p = name + 3; *p != '\0'; ++p) {
        if (!isdigit((unsigned char) *p)) {
            return false;
        }
    }
    return true;
}

} // namespace

int32_t cpu_topology_physical_cores(const std::string & cpu_root) {
    DIR * dir = opendir(cpu_root.c_str());
    if (dir == nullptr) {
        return 0;
    }
    // A process confined to some CPUs (a container's CPU set, taskset) shares the machine: only
    // the cores it may run on count.
    cpu_set_t allowed;
    const bool have_allowed = sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
    // Hardware threads of one core share its (package, core) pair; core ids repeat across packages.
    std::set<std::pair<long, long>> cores;
    while (const dirent * entry = readdir(dir)) {
        if (!is_cpu_folder(entry->d_name)) {
            continue;
        }
        const long cpu = strtol(entry->d_name + 3, nullptr, 10);
        if (have_allowed && cpu < CPU_SETSIZE && !CPU_ISSET((int) cpu, &allowed)) {
            continue;
        }
        const std::string topology = cpu_root + "/" + entry->d_name + "/topology/";
        long package = 0;
        long core    = 0;
        // An offline CPU has no topology folder; it is not counted.
        if (read_int_file(topology + "physical_package_id", package) &&
            read_int_file(topology + "core_id", core)) {
            cores.emplace(package, core);
        }
    }
    closedir(dir);
    return (int32_t) cores.size();
}

int32_t cpu_count_from(int32_t physical_cores, uint32_t hardware_threads) {
    int32_t cores;
    if (physical_cores > 0) {
        cores = physical_cores;
    } else if (hardware_threads == 0) {
        cores = 4;
    } else {
        // Without a topology, assume two hardware threads per core on machines large enough to have them.
        cores = (int32_t) (hardware_threads > 4 ? hardware_threads >> 1 : hardware_threads);
    }
    // One-token generation is bound by memory bandwidth, which fewer threads than a large
    // machine's cores already reach; a core left to the rest of the machine (the program's own
    // other threads, whatever else runs) costs little speed and keeps the computation's threads
    // from sharing cores with it.
    return cores > 8 ? cores - 1 : cores;
}

int32_t get_num_physical_cores() {
    // Every default-constructed record asks; the machine does not change while the program runs.
    static const int32_t count = cpu_count_from(
        cpu_topology_physical_cores("/sys/devices/system/cpu"), std::thread::hardware_concurrency());
    return count;
}

int32_t get_math_cpu_count() {
    return get_num_physical_cores();
}
