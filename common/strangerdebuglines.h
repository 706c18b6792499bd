#pragma once
// The debug lines of a connection before its login is accepted, or of one that never logs in:
// anyone on the network provokes them at will, from many addresses, so they are held back within
// the strangers' share, whatever the debug filter lets through: a few lines for each address and
// a number all strangers share. The share is their own: the lines of logged-in sessions go within
// their credentials' budgets and never take from it, nor it from them. A line held back is
// counted, and the count is written before the next line let through.

#include "common/deferreddebuglines.h"

#include <cstdint>
#include <string_view>

/** Debug lines of one address's connections not logged in: two whole logins' lines, with their connections' start and end. */
constexpr uint32_t kStrangerDebugLinesPerAddress = 10;
/** Debug lines of every connection not logged in together. */
constexpr uint32_t kStrangersDebugLinesPerInterval = 100;
/** The interval of both rates. */
constexpr uint32_t kStrangerDebugLineIntervalMs = 10000;

/** The strangers' share starts afresh: for a process that serves again from the start (the tests). */
void ForgetStrangerDebugLines();

/** The sink of one connection's debug lines until its login is accepted. */
class CStrangerDebugLines final : public CDebugLineSink {
public:
    /** address: the peer's, network order. */
    explicit CStrangerDebugLines(uint32_t address) : m_address(address) {}

    void TakeLine(std::string_view line) override;

private:
    uint32_t m_address;
};
