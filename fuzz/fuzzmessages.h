#pragma once
// The input of the link fuzz targets: a run of messages, each a message ID, a payload length
// byte and that many payload bytes (the last one cut short where the input ends).

#include <algorithm>
#include <cstddef>
#include <cstdint>

template <typename F>
void ForEachFuzzMessage(const uint8_t* data, size_t size, F handle)
{
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t id = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        handle(id, data + at + 2, length);
        at += 2 + length;
    }
}
