#pragma once
// Reads the datagrams of a UDP socket that libre opened for itself (the SIP stack's own) in place
// of libre's reading: libre waits once for each datagram and receives it into a fresh 8 KiB buffer
// that it then shrinks; this reads every datagram waiting, up to a batch, in one call into buffers
// kept for the socket's life, and hands each to libre's handler in a buffer of its own size, as
// libre would. The answers its owner sends while a batch is handed on go out together, in one
// call, once the batch is handled. One thread: the loop's that opened the socket.

#include <cstddef>
#include <cstdint>
#include <memory>

struct udp_sock;
struct sa;
struct mbuf;

class CLibreUdpReader {
public:
    /** libre's receive handler of a UDP socket. */
    using Handler = void (*)(const struct sa* source, struct mbuf* datagram, void* arg);

    /**
     * While one lives on a thread, the first UDP socket libre opens on that thread (through
     * udp_listen) is noted with its handler. Not nested.
     */
    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        /** The socket noted, or null. */
        struct udp_sock* Socket() const { return m_socket; }
        /** From the udp_listen placed before libre's: a socket it opened on this thread. */
        static void NoteOpened(struct udp_sock* socket, Handler handler, void* arg);

    private:
        friend class CLibreUdpReader;
        struct udp_sock* m_socket = nullptr;
        Handler m_handler = nullptr;
        void* m_handlerArg = nullptr;
    };

    /** Datagrams read in one call, at most; the loop's other sockets and timers are served between calls. */
    static constexpr unsigned kBatch = 32;
    /** libre's own receive size: a longer datagram is cut there, as libre cuts it. */
    static constexpr size_t kDatagramBytes = 8192;

    CLibreUdpReader();
    ~CLibreUdpReader();
    CLibreUdpReader(const CLibreUdpReader&) = delete;
    CLibreUdpReader& operator=(const CLibreUdpReader&) = delete;

    /**
     * Takes over the reading of the socket the capture noted (a socket without UDP helpers), on
     * the thread that opened it, and holds the socket until Detach. False when none was noted or
     * the loop refused.
     */
    bool Attach(const Capture& capture);
    /** Stops reading and lets the socket go: the socket's owner closes it, or this does if it is the last. */
    void Detach();
    /**
     * While a batch is handed on: keeps a copy of the datagram for `destination` to go out on
     * `socket` with the batch's others. False when it was not kept (outside a batch, another socket
     * or family, longer than kDatagramBytes, or the batch's room taken): the caller sends it.
     */
    bool SendWithBatch(const struct udp_sock* socket, const struct sa& destination, const void* data, size_t size);

private:
    struct Datagrams;
    struct Batch;
    /** Reads what waits on m_fds[which], up to kBatch datagrams, hands each on, then sends what they were answered. */
    void ReadBatch(int which);
    void SendKept(int fd);

    struct udp_sock* m_socket = nullptr;
    Handler m_handler = nullptr;
    void* m_handlerArg = nullptr;
    int m_fds[2] = {-1, -1};
    int m_handingOnFd = -1;   // the descriptor of the batch being handed on, or -1
    std::unique_ptr<Batch> m_batch;
};
