#pragma once
// The web server's side of the core's web seam.

/** Hands the core the web's login checks and TLS settings for the WebSocket endpoint. */
void RegisterWebSeam();
