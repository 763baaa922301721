#ifndef VELORIA_RPC_HTTP1_SESSION_H_
#define VELORIA_RPC_HTTP1_SESSION_H_

// Server side of one HTTP/1.1 connection, without I/O: Beast parses requests
// from the connection's input buffer, request bodies stream to the handler
// as they arrive, and each response is written to the output string once the
// handler finishes it. One exchange at a time; pipelined requests wait in the
// input buffer. Runs on the connection's I/O thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/optional/optional.hpp>
#include <boost/beast/http/parser.hpp>

#include "rpc/connection_info.h"
#include "rpc/http_types.h"
#include "rpc/response_mailbox.h"

namespace veloria::rpc {

class StreamWriter;

// Lets a cleartext connection turn into HTTP/2 on `Upgrade: h2c`.
class Http2UpgradeTarget {
 public:
  virtual ~Http2UpgradeTarget() = default;
  // Opens stream 1 for `head` and returns where its body goes; false if the
  // settings payload is invalid.
  virtual bool BeginHttp2Upgrade(std::string_view settings_payload, bool head_request,
                                 const RequestHead& head, RequestBody** body) = 0;
};

class Http1Session {
 public:
  enum class Result { kContinue, kClose, kUpgraded };

  // `upgrade` is null where h2c is not offered (TLS).
  Http1Session(const ConnectionInfo& info, std::string& out, Http2UpgradeTarget* upgrade);
  ~Http1Session();
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  // Parses as much of `in` as the current exchange allows. After kUpgraded
  // the rest of `in` belongs to HTTP/2; after kClose, flush and close.
  Result Receive(boost::beast::flat_buffer& in);
  void Apply(WriterOp& op);
  // A complete request waits for its response (further input is not parsed).
  bool awaiting_response() const { return active_ && request_done_ && !response_done_; }
  // An exchange is under way (a request has begun and is not fully answered).
  bool busy() const { return active_; }
  // The connection is gone: an unfinished exchange learns it.
  void AbortAll();

  // Body type whose reader hands each chunk to the handler's sink.
  struct SinkBody {
    struct value_type {
      RequestBody* sink = nullptr;
    };
    class reader {
     public:
      template <bool kIsRequest, class Fields>
      reader(boost::beast::http::header<kIsRequest, Fields>&, value_type& body) : body_(body) {}
      void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
      template <class ConstBufferSequence>
      std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
          boost::asio::const_buffer b = *it;
          if (body_.sink != nullptr) {
            body_.sink->OnData(std::string_view(static_cast<const char*>(b.data()), b.size()));
          }
          n += b.size();
        }
        return n;
      }
      void finish(boost::beast::error_code& ec) { ec = {}; }

     private:
      value_type& body_;
    };
  };

 private:
  using Parser = boost::beast::http::request_parser<SinkBody>;

  void DeliverHead();
  Result Fail(boost::beast::error_code ec);
  void WriteResponse();
  void EndExchange();

  const ConnectionInfo& info_;
  std::string& out_;
  Http2UpgradeTarget* upgrade_;
  std::optional<Parser> parser_;
  std::uint32_t exchange_ = 0;
  bool closing_ = false;
  // Current exchange.
  bool active_ = false;
  bool head_delivered_ = false;
  bool request_done_ = false;
  bool response_done_ = false;
  bool upgrading_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  std::unique_ptr<RequestBody> body_;
  std::shared_ptr<StreamWriter> writer_;
  bool head_set_ = false;
  int status_ = 0;
  Headers headers_;
  std::string data_;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_HTTP1_SESSION_H_
