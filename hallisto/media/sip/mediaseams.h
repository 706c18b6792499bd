#pragma once
// The media's side of the core's SIP and media seams.

/** Hands the core the SIP server's restart, line removal and registration table, and the restarts of the media endpoints. */
void RegisterMediaSeams();
