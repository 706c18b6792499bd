#pragma once
// Checksum of the client audio datagrams: CRC-16/ARC (reflected polynomial 0x8005, no final XOR).

#include <cstdint>

/** Continues a checksum from `initial` over the bytes; callers start from 0. */
uint16_t Crc16(uint16_t initial, const void* data, uint32_t length);

/** The same checksum by table look-ups alone: what Crc16 uses on short data and on processors
 *  without a carry-less multiply. */
uint16_t Crc16Portable(uint16_t initial, const void* data, uint32_t length);
