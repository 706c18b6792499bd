#pragma once
// The HTTPS server's certificate in "SSL Certificates" of the program folder.

/**
 * Creates the private certificate authority and the server certificate when the folder exists
 * without "server-crt.pem"; reports its own failures. Logs only until certificates are built.
 */
void EnsureServerCertificate();
