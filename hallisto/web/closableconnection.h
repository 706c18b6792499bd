#pragma once
// What the web server's bounds need of a connection: its end, to make room for another or to stop.

class ClosableConnection {
public:
    virtual ~ClosableConnection() = default;
    /** From a thread of the stop once its loop has ended. */
    virtual void CloseSocket() = 0;
    /** From any thread: the connection closes on its own loop. */
    virtual void EndOnItsLoop() = 0;
    /**
     * From any thread, when the session of a body or upload that still arrives has ended: the
     * request is refused on the connection's own loop (401) and the connection closes after.
     */
    virtual void RefuseBodyOnItsLoop() = 0;
};
