#pragma once
// Trunking's side of the core's trunk seam.

/** Hands the core the trunking functions it routes talk keys, dials and status through. */
void RegisterTrunkSeam();
