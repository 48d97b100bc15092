#pragma once

// Runs `count` workers, worker i calling body(i), and returns once all of them are done.
//
// Transfers split their blocks over a few threads, but a worker the system refuses to start
// (thread limit, memory) must not take the whole runner down or leave its share of the blocks
// untouched: its share runs on the calling thread once the started workers are going.

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace drive {

template<typename Body>
void run_workers(size_t count, Body const& body)
{
    // A small file is one block: starting a thread for it costs more than the transfer.
    if (count == 1) {
        body(0);
        return;
    }
    std::vector<size_t> not_started;
    {
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (size_t index = 0; index < count; ++index) {
            try {
                workers.emplace_back([&body, index] { body(index); });
            } catch (std::system_error const&) {
                not_started.push_back(index);
            }
        }
        for (auto index : not_started)
            body(index);
    }
}

}
