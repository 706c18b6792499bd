/*
 * Computes a datagram's CRC in chained pieces, with zeros replacing bytes 2 and 3.
 */
#include "hallisto/core/audio/audiodatagram.h"

#include "common/crc16.h"

uint16_t ComputeAudioDatagramCrc(const uint8_t* datagram, uint32_t length)
{
    static constexpr uint8_t kZeroCrc[2] = {0, 0};
    // Below 8 bytes nothing is replaced.
    if (length < kAudioDatagramHeaderBytes)
        return Crc16(0, datagram, length);
    uint16_t crc = Crc16(0, datagram, 2);
    crc = Crc16(crc, kZeroCrc, 2);
    return Crc16(crc, datagram + 4, length - 4);
}
