#pragma once
// The WebSocket library's server behind CWebSocketEndpoint, for either of its configurations; only
// websocketendpointtls.cpp and websocketendpointplain.cpp include it (C++17, like the library).

#include "common/loopgate.h"
#include "hallisto/media/websocket/websocketendpointimpl.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>

namespace websocketendpoint {

using websocketpp::connection_hdl;

/** The messages a connection holds: counted as they are made, given back as they are freed. */
struct HeldMessages {
    std::atomic<size_t> bytes{0};
    /**
     * Frames written so far: the only movement of output. Incoming frames, and the copies a send
     * makes before it queues its frame, are freed too, but say nothing of whether the peer reads.
     */
    std::atomic<uint64_t> written{0};
};

/**
 * The connection whose message manager is being made on this thread: the library builds a
 * connection's bases before its members, so its ConnectionShare hands its count to the manager
 * that the same constructor makes next.
 */
inline thread_local std::shared_ptr<HeldMessages> t_heldOfNewConnection;

/**
 * What every connection object carries: its share of the connection budget, gone with it, and the
 * count of the messages it holds.
 */
struct ConnectionShare {
    ConnectionShare() : held(std::make_shared<HeldMessages>()) { t_heldOfNewConnection = held; }
    std::shared_ptr<IWebSocketShare> share;
    std::shared_ptr<HeldMessages> held;
    /** The loop's: an output stall check is armed, and the frames written when it was. */
    bool stallCheckArmed = false;
    uint64_t writtenAtStallCheck = 0;
};

/** The library's per-connection message manager, counting every message into its connection's HeldMessages. */
template <typename Message>
class CountingMessageManager : public std::enable_shared_from_this<CountingMessageManager<Message>> {
public:
    typedef CountingMessageManager<Message> type;
    typedef std::shared_ptr<CountingMessageManager> ptr;
    typedef std::weak_ptr<CountingMessageManager> weak_ptr;
    typedef typename Message::ptr message_ptr;

    CountingMessageManager() : m_held(std::move(t_heldOfNewConnection))
    {
        if (!m_held)
            m_held = std::make_shared<HeldMessages>();
    }
    message_ptr get_message() { return Counted(new Message(this->shared_from_this()), 0); }
    message_ptr get_message(websocketpp::frame::opcode::value op, size_t size)
    {
        return Counted(new Message(this->shared_from_this(), op, size), size);
    }
    bool recycle(Message*) { return false; }

private:
    message_ptr Counted(Message* message, size_t payload)
    {
        // A message without a size is a control frame's: its payload is at most 125 bytes.
        const size_t charge = payload + kWebSocketMessageChargeBytes;
        m_held->bytes.fetch_add(charge);
        return message_ptr(message, [held = m_held, charge](Message* freed) {
            // A frame prepared for sending is freed once written (or with its connection); a text
            // frame's payload was counted when it was sent (SendText).
            const bool written = freed->get_prepared();
            const size_t sentText =
                written && freed->get_opcode() == websocketpp::frame::opcode::text ? freed->get_payload().size() : 0;
            delete freed;
            held->bytes.fetch_sub(charge + sentText);
            if (written)
                held->written.fetch_add(1);
        });
    }

    std::shared_ptr<HeldMessages> m_held;
};

/** A library configuration whose connections carry their share and count their messages. */
template <typename Base>
struct SharingConfig : Base {
    typedef SharingConfig type;
    typedef ConnectionShare connection_base;
    typedef websocketpp::message_buffer::message<CountingMessageManager> message_type;
    typedef CountingMessageManager<message_type> con_msg_manager_type;
    typedef websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type> endpoint_msg_manager_type;
};

/**
 * Collects the lines a library log writes and hands each on without its request query: the
 * opening request carries the session token there.
 */
class LogLineBuffer : public std::streambuf {
public:
    LogLineBuffer(IWebSocketEvents& events, bool errorLog) : m_events(events), m_errorLog(errorLog) {}

protected:
    int_type overflow(int_type character) override
    {
        if (character == traits_type::eof())
            return traits_type::not_eof(character);
        if (character == '\n')
            Emit();
        else
            m_line.push_back(char(character));
        return character;
    }
    int sync() override
    {
        Emit();
        return 0;
    }

private:
    void Emit()
    {
        if (m_line.empty())
            return;
        std::string line;
        bool inQuery = false;
        for (char c : m_line) {
            if (c == '?')
                inQuery = true;
            else if (c == ' ' || c == '"' || c == '\t')
                inQuery = false;
            if (!inQuery)
                line.push_back(c);
        }
        m_line.clear();
        m_events.OnLibraryLog(m_errorLog, line);
    }

    IWebSocketEvents& m_events;
    bool m_errorLog;
    std::string m_line;
};

inline WebSocketEnding EndingOf(int state, uint16_t localCode, const std::string& localReason, uint16_t remoteCode,
                         const std::string& remoteReason, const websocketpp::lib::error_code& error)
{
    WebSocketEnding ending;
    ending.state = state;
    ending.localCloseCode = localCode;
    ending.localCloseReason = localReason;
    ending.remoteCloseCode = remoteCode;
    ending.remoteCloseReason = remoteReason;
    ending.errorValue = error.value();
    ending.errorMessage = error.message();
    return ending;
}

template <typename BaseConfig>
class Endpoint : public CWebSocketEndpoint::Impl {
public:
    using Server = websocketpp::server<SharingConfig<BaseConfig>>;

    Endpoint(bool tls, IWebSocketEvents& events)
        : m_events(events), m_accessLog(events, false), m_errorLog(events, true), m_accessStream(&m_accessLog),
          m_errorStream(&m_errorLog)
    {
        using alevel = websocketpp::log::alevel;
        m_server.get_alog().set_ostream(&m_accessStream);
        m_server.get_elog().set_ostream(&m_errorStream);
        m_server.set_access_channels(alevel::all);
        m_server.clear_access_channels(alevel::frame_payload | alevel::message_payload);
        m_server.set_error_channels(websocketpp::log::elevel::all);
        m_server.init_asio();
        m_server.set_reuse_addr(true);
        m_server.set_max_message_size(kWebSocketMaxMessageBytes);
        // Every event is guarded: what raises closes its connection only, never the loop.
        m_server.set_tcp_pre_init_handler([this](connection_hdl handle) { Guard(handle, [&] { Accept(handle); }); });
        m_server.set_http_handler([this](connection_hdl handle) { Guard(handle, [&] { AnswerHttp(handle); }); });
        m_server.set_ping_handler([this](connection_hdl handle, std::string) {
            bool pong = false;
            Guard(handle, [&] { pong = MayQueue(handle, 0); });
            return pong;
        });
        m_server.set_open_handler([this, tls](connection_hdl handle) { Guard(handle, [&] { Open(tls, handle); }); });
        m_server.set_message_handler([this](connection_hdl handle, typename Server::message_ptr message) {
            Guard(handle, [&] { m_events.OnMessage(handle, message->get_payload(), int(message->get_opcode())); });
        });
        m_server.set_close_handler([this](connection_hdl handle) { Guard({}, [&] { m_events.OnClose(handle, Ending(handle)); }); });
        m_server.set_fail_handler([this, tls](connection_hdl handle) {
            Guard({}, [&] { m_events.OnFail(tls, handle, Ending(handle)); });
        });
    }

    ~Endpoint() override
    {
        // Connections ended from other threads are ended no more: the loop goes with the server.
        m_gate->Close();
    }

    void Listen(uint16_t port) override
    {
        websocketpp::lib::error_code error;
        m_server.listen(boost::asio::ip::tcp::v6(), port, error);
        if (error) {
            // Without IPv6 the v6 socket cannot open; a port in use fails here too.
            error.clear();
            m_server.listen(boost::asio::ip::tcp::v4(), port, error);
        }
        if (error)
            throw WebSocketError(error.message());
        m_server.start_accept(error);
        if (error)
            throw WebSocketError(error.message());
    }
    bool IsListening() const override { return m_server.is_listening(); }
    void StopListening() override
    {
        // The acceptor belongs to the loop's run thread, which may be using it: it is closed there,
        // or here when no run thread takes the job within the wait (the loop not running).
        struct Stop {
            std::mutex lock;
            std::condition_variable done;
            std::atomic<bool> claimed{false};
            bool finished = false;
            websocketpp::lib::error_code error;
        };
        auto stop = std::make_shared<Stop>();
        auto run = [this](Stop& s) {
            m_server.stop_listening(s.error);
            std::lock_guard lock(s.lock);
            s.finished = true;
            s.done.notify_all();
        };
        boost::asio::post(m_server.get_io_service(), [stop, run] {
            if (!stop->claimed.exchange(true))
                run(*stop);
        });
        std::unique_lock lock(stop->lock);
        if (!stop->done.wait_for(lock, std::chrono::milliseconds(2000), [&] { return stop->finished; })) {
            if (!stop->claimed.exchange(true)) {
                lock.unlock();
                run(*stop);
                lock.lock();
            }
            stop->done.wait(lock, [&] { return stop->finished; });
        }
        if (stop->error)
            throw WebSocketError(stop->error.message());
    }
    void Run() override
    {
        try {
            m_server.run();
        } catch (const websocketpp::exception& error) {
            throw WebSocketError(error.what());
        }
    }
    bool IsIoStopped() const override { return const_cast<Server&>(m_server).get_io_service().stopped(); }
    void StopIo() override { m_server.stop(); }
    // The library writes a connection's state on its loop without the lock that its close and send
    // read it under (its terminate, its read and write errors): both run on the loop, in the order
    // they were asked for, so that the state has one thread.
    void Close(const WebSocketHandle& handle, uint16_t code, const std::string& reason) override
    {
        if (!Connection(handle))
            throw WebSocketError("connection gone");
        if (!OnLoop([this, handle, code, reason] {
                Guard(handle, [&] {
                    websocketpp::lib::error_code error;
                    m_server.close(handle, code, reason, error);
                });
            }))
            throw WebSocketError("endpoint stopped");
    }
    void SendText(const WebSocketHandle& handle, const void* data, size_t length) override
    {
        const auto connection = Connection(handle);
        if (!connection)
            throw WebSocketError("connection gone");
        if (!MayQueue(handle, length))
            throw WebSocketError("connection holds too much output");
        // The text is counted here, until the library's frame of it is written and freed (or the
        // send fails): the copy that waits for the loop counts as much.
        connection->held->bytes.fetch_add(length);
        auto text = std::make_shared<const std::string>(static_cast<const char*>(data), length);
        if (!OnLoop([this, handle, text, held = connection->held] {
                Guard(handle, [&] {
                    websocketpp::lib::error_code error;
                    m_server.send(handle, *text, websocketpp::frame::opcode::text, error);
                    if (error)
                        held->bytes.fetch_sub(text->size());
                });
            })) {
            connection->held->bytes.fetch_sub(length);
            throw WebSocketError("endpoint stopped");
        }
    }

private:
    /** Hands the work to the loop; false once the endpoint is going. Any thread. */
    template <typename Work>
    bool OnLoop(Work work)
    {
        return m_gate->Pass([&] { boost::asio::post(m_server.get_io_service(), std::move(work)); });
    }

    template <typename Work>
    void Guard(const connection_hdl& handle, const Work& work)
    {
        std::string failure;
        try {
            work();
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown exception";
        }
        try {
            m_events.OnHandlerFailure(handle, failure);
        } catch (...) {
        }
        if (!handle.expired()) {
            websocketpp::lib::error_code error;
            m_server.close(handle, kWebSocketCloseInternalError, "Internal Error", error);
        }
    }

    /**
     * True when the connection may queue a message of `payload` bytes (a pong: 0); otherwise it is
     * closed (1008) on the loop, once, and holds no more: a closing connection answers no ping and
     * sends nothing. Any thread.
     */
    bool MayQueue(connection_hdl handle, size_t payload)
    {
        const auto connection = Connection(handle);
        if (!connection)
            return false;
        if (connection->held->bytes.load() + payload + kWebSocketMessageChargeBytes > kWebSocketMaxHeldBytes) {
            OnLoop([this, handle] {
                Guard(handle, [&] {
                    const auto full = Connection(handle);
                    if (!full || full->get_state() != websocketpp::session::state::open)
                        return;
                    m_events.OnOutputOverflow(handle, false);
                    websocketpp::lib::error_code error;
                    full->close(kWebSocketClosePolicy, "Output not read", error);
                });
            });
            return false;
        }
        ArmStallCheck(handle);
        return true;
    }

    /**
     * Once output is queued, the loop looks after kWebSocketOutputStallMs whether any of it was
     * written: what the peer sends meanwhile (pongs, texts) keeps no stalled connection.
     */
    void ArmStallCheck(connection_hdl handle)
    {
        m_gate->Pass([&] {
            boost::asio::post(m_server.get_io_service(), [this, handle] {
                const auto connection = Connection(handle);
                if (!connection || connection->stallCheckArmed)
                    return;
                connection->stallCheckArmed = true;
                connection->writtenAtStallCheck = connection->held->written.load();
                m_server.set_timer(kWebSocketOutputStallMs, [this, handle](const websocketpp::lib::error_code& error) {
                    if (!error)
                        Guard(handle, [&] { CheckStall(handle); });
                });
            });
        });
    }

    void CheckStall(connection_hdl handle)
    {
        const auto connection = Connection(handle);
        if (!connection)
            return;
        connection->stallCheckArmed = false;
        if (connection->held->bytes.load() == 0)
            return;
        if (connection->held->written.load() != connection->writtenAtStallCheck) {
            ArmStallCheck(handle);
            return;
        }
        // Nothing written since: a close frame would wait behind the rest.
        m_events.OnOutputOverflow(handle, true);
        connection->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
    }

    /** A request without an upgrade is answered 426 and the connection ends. */
    void AnswerHttp(connection_hdl handle)
    {
        m_events.OnHttp(handle);
        const auto connection = Connection(handle);
        if (!connection)
            return;
        connection->set_status(websocketpp::http::status_code::upgrade_required);
        connection->replace_header("Upgrade", "websocket");
        connection->replace_header("Connection", "close");
        connection->replace_header("Content-Type", "text/plain");
        connection->set_body("Upgrade Required: this port serves WebSocket connections only.\n");
    }

    typename Server::connection_ptr Connection(connection_hdl handle)
    {
        websocketpp::lib::error_code error;
        return m_server.get_con_from_hdl(handle, error);
    }

    /** The peer's address as text, an IPv4 address mapped into IPv6 as IPv4; "?" when unknown. */
    static std::string RemoteAddress(typename Server::connection_type& connection)
    {
        boost::system::error_code socketError;
        const auto remote = connection.get_raw_socket().remote_endpoint(socketError);
        if (socketError)
            return "?";
        const auto ip = remote.address();
        if (ip.is_v6() && ip.to_v6().is_v4_mapped())
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
        return ip.to_string();
    }

    /**
     * Takes the connection's share of the budget, which the connection object holds and its end
     * gives back, whichever way it ends (a plain HTTP request ends without a close or a failure);
     * a refused connection's socket is closed at once.
     */
    void Accept(connection_hdl handle)
    {
        const auto connection = Connection(handle);
        if (!connection)
            return;
        std::shared_ptr<IWebSocketShare> share = m_events.OnAccept(RemoteAddress(*connection), EnderOf(handle));
        if (!share) {
            boost::system::error_code socketError;
            connection->get_raw_socket().close(socketError);
            return;
        }
        connection->share = std::move(share);
        connection->set_termination_handler([](typename Server::connection_ptr ended) { ended->share.reset(); });
    }

    /** Ends the connection on the loop, from any thread: the handle names it only while it lives. */
    std::function<void()> EnderOf(connection_hdl handle)
    {
        return [this, gate = m_gate, handle] {
            gate->Pass([&] {
                boost::asio::post(m_server.get_io_service(), [this, handle] {
                    if (auto connection = Connection(handle))
                        connection->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
                });
            });
        };
    }

    void Open(bool tls, connection_hdl handle)
    {
        WebSocketRequest request;
        std::shared_ptr<IWebSocketShare> share;
        if (auto connection = Connection(handle)) {
            share = connection->share;
            if (auto uri = connection->get_uri()) {
                request.resource = uri->get_resource();
                request.host = uri->get_host();
                request.port = uri->get_port();
            }
            request.remoteAddress = RemoteAddress(*connection);
        }
        if (m_events.OnOpen(tls, handle, request, share))
            return;
        m_server.set_timer(kWebSocketUnboundCloseMs, [this, handle](const websocketpp::lib::error_code& timerError) {
            if (timerError)
                return;
            websocketpp::lib::error_code closeError;
            m_server.close(handle, kWebSocketClosePolicy, "Not bound", closeError);
        });
    }

    WebSocketEnding Ending(connection_hdl handle)
    {
        websocketpp::lib::error_code error;
        auto connection = m_server.get_con_from_hdl(handle, error);
        if (!connection)
            return EndingOf(0, 0, {}, 0, {}, error);
        return EndingOf(int(connection->get_state()), connection->get_local_close_code(),
                        connection->get_local_close_reason(), connection->get_remote_close_code(),
                        connection->get_remote_close_reason(), connection->get_ec());
    }

protected:
    IWebSocketEvents& m_events;

private:
    // The logs' streams outlive the server, which writes to them until it has gone.
    LogLineBuffer m_accessLog;
    LogLineBuffer m_errorLog;
    std::ostream m_accessStream;
    std::ostream m_errorStream;
    std::shared_ptr<CLoopGate> m_gate = std::make_shared<CLoopGate>();

protected:
    Server m_server;
};

} // namespace websocketendpoint
