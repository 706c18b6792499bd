#pragma once
// Which local client gets which Delec panel: the client-to-trunk mapping read from the labels,
// and the assignment of the configured systems' channels to the mapped clients, in client-index
// order. Both are pure, so the trunking thread and its tests share them.

#include <array>
#include <cstdint>
#include <vector>

class CConfigurationData;

constexpr int kDelecSystems = 6;
constexpr int kDelecChannels = 64;
/** Clients 0 to 383 may have panels: six systems of 64 channels. */
constexpr int kDelecMappedClients = kDelecSystems * kDelecChannels;

/** One client's entry: the client index of its Delec trunk client, and its own; -1 when none. */
struct DelecClientMapEntry {
    int16_t trunkClient = -1;
    int16_t client = -1;
    bool IsValid() const { return trunkClient != -1 && client != -1; }
};
using DelecClientMapping = std::array<DelecClientMapEntry, kDelecMappedClients>;

/** Address (network order) and base data port of one Delec system; unused when either is 0. */
struct DelecSystemSettings {
    uint32_t address = 0;
    uint16_t basePort = 0;
    bool IsConfigured() const { return address != 0 && basePort != 0; }
    bool operator==(const DelecSystemSettings&) const = default;
};
using DelecSystems = std::array<DelecSystemSettings, kDelecSystems>;

/** One panel to start: a channel of a system for a client and its trunk client. */
struct DelecPanelPlan {
    int system = 0;
    int channel = 0;
    int client = 0;
    int trunkClient = 0;
    uint32_t address = 0;   // network order
    uint16_t port = 0;      // base data port + channel
    bool operator==(const DelecPanelPlan&) const = default;
};

/**
 * Entry i for client i: {the client index of the label named by its ASSOCIATED_FOURWIRE, i};
 * {-1, -1} without a label or a named label, {-1, i} when the named label is not a local client
 * of the Delec trunk device type.
 */
DelecClientMapping BuildDelecClientMapping(const CConfigurationData& configuration);

/** The Delec systems of the system options. */
DelecSystems ReadDelecSystems(const CConfigurationData& configuration);

/**
 * Hands the channels of the configured systems, system by system, to the valid entries in
 * client order; entries without a trunk take no channel.
 */
std::vector<DelecPanelPlan> PlanDelecPanels(const DelecSystems& systems, const DelecClientMapping& mapping);
