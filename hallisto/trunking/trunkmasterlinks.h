#pragma once
// The process's links to the trunk master: the main link and, when a backup address is set, the
// backup link, on the link library's one task. Started and stopped by the trunking thread only;
// other threads reach the links under the trunking lock.

#include "hallisto/trunking/rudplinkset.h"

#include <cstdint>

class CKelvoConnectionHandler;

using TrunkMasterLinkSettings = RudpLinkSettings;

/** 0 when every link was created, 1 on failure (the caller stops the links and retries). */
int StartTrunkMasterLinks(const TrunkMasterLinkSettings& settings);
/** Destroys the links, last first, then leaves the task; safe after a half-failed start. */
void StopTrunkMasterLinks();
/** 0, 1 or 2. */
int GetTrunkMasterLinkCount();
/** Link 0 (main) or 1 (backup); null when there is none. */
CKelvoConnectionHandler* GetTrunkMasterLink(int index);
/** The link that carries traffic: the primary one, else the main link; null without links. */
CKelvoConnectionHandler* GetActiveTrunkMasterLink();
/** Some link is up and past its link-up. */
bool IsTrunkMasterConnected();
/** The role rule for both links (the trunking thread's turn while connected). */
void SelectTrunkMasterLinks();

/** UDP port of the link library's task (27415; tests set another, 0 = any). */
void SetTrunkMasterTaskPort(uint16_t port);
uint16_t GetTrunkMasterTaskPort();
