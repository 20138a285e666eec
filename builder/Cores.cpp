#include "builder/Cores.h"

#include <sched.h>

#include <vector>

namespace mapview::make {

int CurrentCore() {
    return sched_getcpu();
}

void MoveToCore(int start, std::size_t k) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (start < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    std::vector<int> cores; // from start on, then round
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET((start + c) % CPU_SETSIZE, &allowed)) {
            cores.push_back((start + c) % CPU_SETSIZE);
        }
    }
    if (cores.size() < 2) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cores[k % cores.size()], &one);
    // Narrowing the set moves the thread at once; widening it again moves
    // nothing until the scheduler has a reason to.
    if (sched_setaffinity(0, sizeof one, &one) == 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
    }
}

} // namespace mapview::make
