#pragma once
// The server's composition root: the one place that knows every service and plugs them into the
// core's seams.

/** Registers each service's side of the core's seams; call before the application starts. */
void WireServices();
