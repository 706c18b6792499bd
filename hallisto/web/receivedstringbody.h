#pragma once
// The body type in which the HTTP engine reads a request body into memory; included only by the
// sources that already use Boost.Beast (the engine and its fuzz target).

// Asio under C++20 needs <utility> first.
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

/**
 * A string body that grows with what arrives: the announced length reserves nothing, so a peer
 * that announces a large body and sends little holds little.
 */
struct ReceivedStringBody {
    using value_type = std::string;
    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_body(body)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& error) { error = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& error)
        {
            error = {};
            const size_t extra = boost::asio::buffer_size(buffers);
            const size_t at = m_body.size();
            m_body.resize(at + extra);
            return boost::asio::buffer_copy(boost::asio::buffer(m_body.data() + at, extra), buffers);
        }
        void finish(boost::beast::error_code& error) { error = {}; }

    private:
        value_type& m_body;
    };
};
