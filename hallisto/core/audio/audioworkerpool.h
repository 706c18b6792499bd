#pragma once
// The few workers of one kind that serve the clients' audio threads, each every n-th client:
// half the cores, at least one and at most four, above the normal priority (a few threads doing
// the audio work of a thousand clients). Started on first use and never deleted: they sleep
// until there is work, to the end of the process.

#include <algorithm>
#include <thread>

template <typename Worker>
Worker& AudioWorkerFor(int client)
{
    static const int count = std::clamp(int(std::thread::hardware_concurrency() / 2), 1, 4);
    static Worker* const workers = [] {
        auto* pool = new Worker[size_t(count)];
        for (int i = 0; i < count; ++i) {
            pool[i].Start();
            pool[i].SetPriority(1);
        }
        return pool;
    }();
    return workers[(client < 0 ? 0 : client) % count];
}
