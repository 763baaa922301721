/*
 * Runs HTTP/1.x exchanges one after another between an input buffer and an output string. Receive
 * feeds the parser, DeliverHead passes the request head to the handler or to an HTTP/2 upgrade,
 * and SinkBody streams the body to the resulting sink. The handler's answer comes back as
 * WriterOps through Apply, which collects them and writes the response on kFinish. Request and
 * response may finish in either order; whichever is second triggers EndExchange, which clears the
 * state for the next request.
 */
#include "rpc/http1_session.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>
#include <exception>

#include "base/base64.h"
#include "base/text.h"
#include "rpc/stream_writer.h"

namespace veloria::rpc {

namespace http = boost::beast::http;

namespace {

// True if the comma-separated list `list` holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : SplitList(list, ',')) {
    if (EqualsIgnoringCase(TrimBlanks(item), token)) return true;
  }
  return false;
}

// Needs both the h2c token and a decodable settings field. Names are compared exactly, so they
// must already be lower-case, as DeliverHead makes them.
bool WantsH2c(const Headers& headers, std::string* settings) {
  if (!HasToken(FindHeader(headers, "upgrade"), "h2c")) return false;
  for (const auto& [name, value] : headers) {
    if (name == "http2-settings") {
      // The SETTINGS payload in unpadded base64url.
      Result<std::string> decoded = DecodeBase64Url(value);
      if (!decoded.ok()) return false;
      *settings = std::move(decoded).value();
      return true;
    }
  }
  return false;
}

void AppendStatusLine(std::string& out, int status) {
  // Room enough, as the callers pass three-digit codes: fixed ones from Fail, or 200 to 999 from
  // WriteResponse.
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status);
  out.append("HTTP/1.1 ");
  out.append(digits, end);
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}

}  // namespace

Http1Session::Http1Session(const ConnectionInfo& info, std::string& out,
                           Http2UpgradeTarget* upgrade)
    : info_(info), out_(out), upgrade_(upgrade) {}

Http1Session::~Http1Session() = default;

Http1Session::Result Http1Session::Receive(boost::beast::flat_buffer& in) {
  while (!closing_) {
    if (active_ && request_done_) return Result::kContinue;  // waits for its response
    if (!parser_) {
      if (in.size() == 0) return Result::kContinue;
      parser_.emplace();
      parser_->header_limit(kMaxRequestHeaderBytes);
      // A configured 0 means no limit. It is passed on explicitly because Beast otherwise applies
      // a default limit of its own.
      std::size_t limit = info_.server->max_request_body_bytes;
      parser_->body_limit(limit == 0 ? boost::optional<std::uint64_t>()
                                     : boost::optional<std::uint64_t>(limit));
    }
    boost::beast::error_code ec;
    std::size_t n = 0;
    try {
      n = parser_->put(in.data(), ec);
    } catch (const std::exception&) {
      // A body sink threw: the exchange cannot go on.
      if (writer_) writer_->MarkClosed();
      closing_ = true;
      break;
    }
    in.consume(n);
    // need_more only says that the input ends mid-element; the unread bytes stay in `in` for the
    // next call.
    if (ec && ec != http::error::need_more) return Fail(ec);
    if (!head_delivered_ && parser_->is_header_done()) DeliverHead();
    if (parser_->is_done()) {
      request_done_ = true;
      RequestBody* sink = parser_->get().body().sink;
      if (sink != nullptr) {
        try {
          sink->OnEnd();
        } catch (const std::exception&) {
          // The request was read in full, so the connection remains in step and can carry a 500.
          // An upgraded request has no writer.
          if (writer_) {
            writer_->WriteHead(500, {});
            writer_->Finish({});
          }
        }
      }
      if (upgrading_) {
        // Sent only after the whole body was read, because that body still arrives in HTTP/1.1
        // framing.
        out_.append("HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n");
        return Result::kUpgraded;
      }
      // The answer was finished before the request, so Apply left the exchange for this point to
      // end.
      if (response_done_) EndExchange();
      continue;
    }
    if (n == 0) return Result::kContinue;  // needs more bytes
  }
  return Result::kClose;
}

void Http1Session::DeliverHead() {
  auto& req = parser_->get();
  RequestHead head;
  head.method.assign(req.method_string());
  SplitTarget(req.target(), &head.path, &head.query);
  for (const auto& field : req) {
    std::string name(field.name_string());
    LowerAscii(name);
    head.headers.emplace_back(std::move(name), field.value());
  }
  head.http_major = 1;
  head.peer = info_.peer;

  // The writer is created with this number, which lets Apply tell the current exchange's
  // operations from late ones of an earlier exchange.
  ++exchange_;
  active_ = true;
  head_delivered_ = true;
  // Copied out because EndExchange reads it after the parser is destroyed.
  keep_alive_ = parser_->keep_alive();
  http10_ = req.version() < 11;
  head_request_ = req.method() == http::verb::head;
  // Until now `put` stopped after the header, which gives the sink time to be set before body
  // bytes arrive. From here one call may parse as much as the buffer holds.
  parser_->eager(true);

  RequestBody* sink = nullptr;
  std::string settings;
  // If the upgrade is declined, the request is served as plain HTTP/1.1.
  if (upgrade_ != nullptr && WantsH2c(head.headers, &settings) &&
      upgrade_->BeginHttp2Upgrade(settings, head_request_, head, &sink)) {
    upgrading_ = true;
  } else {
    writer_ = std::make_shared<StreamWriter>(info_.mailbox, exchange_, /*http2=*/false);
    try {
      body_ = info_.server->handler(head, writer_);
    } catch (const std::exception&) {
      body_.reset();
      writer_->WriteHead(500, {});
      writer_->Finish({});
    }
    // May be null, in which case SinkBody counts the body bytes and drops them.
    sink = body_.get();
  }
  req.body().sink = sink;
  // Pointless when no body is left to come. Otherwise the client may hold the body back until it
  // sees this interim reply.
  if (!parser_->is_done() &&
      EqualsIgnoringCase(FindHeader(head.headers, "expect"), "100-continue")) {
    out_.append("HTTP/1.1 100 Continue\r\n\r\n");
  }
}

Http1Session::Result Http1Session::Fail(boost::beast::error_code ec) {
  closing_ = true;
  // A second status line would be taken for the answer to another request.
  if (active_ && response_done_) return Result::kClose;  // the answer is already out
  if (writer_) writer_->MarkClosed();
  int status = 400;
  if (ec == http::error::body_limit) status = 413;
  if (ec == http::error::header_limit) status = 431;
  AppendStatusLine(out_, status);
  out_.append("connection: close\r\ncontent-length: 0\r\n\r\n");
  return Result::kClose;
}

void Http1Session::Apply(WriterOp& op) {
  if (!active_ || op.stream != exchange_ || response_done_ || upgrading_ || closing_) return;
  switch (op.kind) {
    case WriterOp::Kind::kHead:
      if (head_set_) return;
      head_set_ = true;
      status_ = op.status;
      headers_ = std::move(op.headers);
      return;
    case WriterOp::Kind::kData:
      if (!head_set_) return;
      if (data_.empty()) {
        data_ = std::move(op.data);
      } else {
        data_.append(op.data);
      }
      return;
    case WriterOp::Kind::kFinish:
      // A handler that finishes without setting a head gets a 500.
      if (!head_set_) {
        head_set_ = true;
        status_ = 500;
      }
      WriteResponse();
      response_done_ = true;
      // If the request is still arriving, Receive ends the exchange later.
      if (request_done_) {
        EndExchange();
      } else {
        // Answered early: the rest of the body is read and dropped.
        parser_->get().body().sink = nullptr;
      }
      return;
  }
}

void Http1Session::WriteResponse() {
  // Interim (1xx) heads are not ours to send; nonsense becomes a server error.
  if (status_ < 200 || status_ > 999) status_ = 500;
  AppendStatusLine(out_, status_);
  for (auto& [name, value] : headers_) {
    LowerAscii(name);
    // Skips fields that this class writes itself or that would break the header's line format,
    // such as the name "x y" with its blank.
    if (name.empty() || IsTransportHeader(name) || IsUnsafeFieldValue(name) ||
        name.find_first_of(": \t") != std::string::npos || IsUnsafeFieldValue(value)) {
      continue;
    }
    out_.append(name);
    out_.append(": ");
    out_.append(value);
    out_.append("\r\n");
  }
  if (!keep_alive_) {
    out_.append("connection: close\r\n");
  } else if (http10_) {
    // HTTP/1.0 closes by default, so staying open has to be stated.
    out_.append("connection: keep-alive\r\n");
  }
  // 204 and 304 have no body by definition, so they get no content-length either.
  bool bodyless = status_ == 204 || status_ == 304;
  if (!bodyless) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), data_.size());
    out_.append("content-length: ");
    out_.append(digits, end);
    out_.append("\r\n");
  }
  out_.append("\r\n");
  // A HEAD response announces the length but omits the bytes: 12 bytes of data give
  // "content-length: 12" and nothing after the blank line.
  if (!bodyless && !head_request_) out_.append(data_);
}

void Http1Session::EndExchange() {
  // The parser goes first, since its body value holds a raw pointer to `body_`.
  parser_.reset();
  body_.reset();
  writer_.reset();
  active_ = false;
  head_delivered_ = false;
  request_done_ = false;
  response_done_ = false;
  head_set_ = false;
  headers_.clear();
  // Keep a small buffer for the next response; give back a large one.
  if (data_.capacity() > 64 * 1024) {
    std::string().swap(data_);
  } else {
    data_.clear();
  }
  // Receive sees this in its loop condition and returns kClose, leaving further input unparsed.
  if (!keep_alive_) closing_ = true;
}

void Http1Session::AbortAll() {
  if (active_ && writer_ && !response_done_) writer_->MarkClosed();
}

}  // namespace veloria::rpc
