#pragma once
// The process-wide list of this machine's IPv4 addresses: what the server waits for at start,
// where it starts its audio receivers, and how it tells whether a configured address is its own.

#include <cstddef>
#include <string>
#include <string_view>

constexpr int kMaxNetworkCardAddresses = 8;

/**
 * Refills the list from the interface address table, sorted by address, leaving out 0.0.0.0 and
 * 127.0.0.1. Addresses beyond the first 8 are left out, and printed.
 */
void QueryNetworkCardIpAddresses();

/** The number of listed addresses; queries first when the list was never filled. */
int GetNetworkCardIpAddressCount();

/** The listed address at `index` as dotted text; empty beyond the count. */
std::string GetNetworkCardIpAddress(int index);

/**
 * The first listed address that is neither 127.0.0.1 nor link-local (169.254); queries first
 * when the list was never filled. False when there is none.
 */
bool GetFirstNetworkCardIpAddress(std::string& address);

/** Refreshes the list, then tells whether the text is exactly one of the listed addresses. */
bool IsLocalIpAddress(std::string_view address);
