#ifndef VELORIA_RPC_CALL_WRITER_H_
#define VELORIA_RPC_CALL_WRITER_H_

// Writes the answer of one RPC in the caller's protocol: Connect (a bare
// message, or an error as JSON with a matching HTTP status), gRPC (framed
// messages, status in HTTP/2 trailers) or gRPC-Web (framed messages, status in
// a final 0x80 frame, all base64 for the text variant).
//
// Thread-safe. The first `Finish` wins: a call answered at its deadline stays
// answered when the handler returns later.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rpc/http_types.h"
#include "rpc/status.h"
#include "rpc/wire_format.h"

namespace veloria::rpc {

class CallWriter {
 public:
  // `gzip_responses`: the caller accepts gzip; large messages are sent
  // compressed.
  CallWriter(WireFormat format, std::shared_ptr<ResponseWriter> writer, bool gzip_responses);

  // Adds a response header; only before anything is written.
  void AddHeader(std::string name, std::string value);
  // Streams one encoded response message (gRPC, gRPC-Web). False once the
  // call has finished.
  bool Send(std::string_view message);
  // Ends the call with `status`; an ok unary call passes its one encoded
  // response message. False if the call had already finished.
  bool Finish(const Status& status, const std::string* message = nullptr);
  // Ends the call with an error found on the connection's I/O thread while
  // the request was read. gRPC then answers trailers-only (one header block
  // with the status): head and end reach the transport together because its
  // thread is busy here. From other threads the head could leave alone.
  bool Refuse(const Status& status);
  bool finished() const;

  // Messages smaller than this are never compressed: gzip would only add.
  static constexpr std::size_t kCompressMinBytes = 1024;

 private:
  void StartLocked();
  std::string FrameLocked(std::string_view message);
  bool FinishImpl(const Status& status, const std::string* message, bool trailers_only);
  void FinishConnectLocked(const Status& status, const std::string* message);

  mutable std::mutex mutex_;
  WireFormat format_;
  std::shared_ptr<ResponseWriter> writer_;
  bool gzip_responses_;
  Headers headers_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_CALL_WRITER_H_
