/*
 * Wraps an HTTP handler so that browser pages of any origin can call it. A preflight ends here:
 * its response is written in full and its request body goes to a sink. Other requests run `next`
 * behind a writer that holds the CORS headers, chosen from the request beforehand, until the
 * handler writes its head. A refusal shows only as missing allow headers, not as an error status,
 * and does not keep `next` from running.
 */
#include "rpc/cors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace veloria::rpc {
namespace {

constexpr std::array<std::string_view, 3> kAllowedMethods = {"GET", "POST", "HEAD"};
constexpr std::array<std::string_view, 6> kAllowedHeaders = {
    "origin",        "content-length",  "content-type",
    "authorization", "x-custom-header", "connect-protocol-version"};

// "content-type" -> "Content-Type", the form the allowed headers are echoed in.
std::string CanonicalHeaderName(std::string_view name) {
  // "x-custom-header" becomes "X-Custom-Header": the first letter and each one after a '-' are
  // raised, the rest lowered.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char above
    // 0x7f can have.
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Used for the method a preflight asks about and for the method of an ordinary request, so a plain
// OPTIONS request gets its allow-origin too.
bool MethodAllowed(std::string_view method) {
  // A preflight may always ask about OPTIONS itself.
  if (EqualsIgnoringCase(method, "OPTIONS")) return true;
  return std::any_of(kAllowedMethods.begin(), kAllowedMethods.end(),
                     [&](std::string_view m) { return EqualsIgnoringCase(m, method); });
}

// Parses the comma-separated Access-Control-Request-Headers; false if one of
// them is not allowed.
bool AllowedRequestHeaders(std::string_view list, std::vector<std::string>* names) {
  for (std::string_view item : SplitList(list, ',')) {
    std::string_view name = TrimBlanks(item);
    // Empty items are skipped, so an absent or blank list is allowed and yields no names.
    if (name.empty()) continue;
    bool allowed = std::any_of(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                               [&](std::string_view h) { return EqualsIgnoringCase(h, name); });
    // `names` may be partly filled by now: "content-type, x-other" leaves Content-Type in it.
    // Callers may use it only after true.
    if (!allowed) return false;
    names->push_back(CanonicalHeaderName(name));
  }
  return true;
}

// Returned after a preflight, whose response is already finished by then, so a body that still
// arrives has nowhere to go.
class DiscardBody : public RequestBody {
 public:
  void OnData(std::string_view) override {}
  void OnEnd() override {}
};

// Adds the CORS headers to the response the wrapped handler starts.
class CorsResponseWriter : public ResponseWriter {
 public:
  CorsResponseWriter(std::shared_ptr<ResponseWriter> inner, Headers extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}

  void WriteHead(int status, Headers headers) override {
    // Put in front of the handler's own headers without replacing them: a `vary` set by the
    // handler goes out as a second entry.
    headers.insert(headers.begin(), extra_.begin(), extra_.end());
    inner_->WriteHead(status, std::move(headers));
  }
  void WriteData(std::string data) override { inner_->WriteData(std::move(data)); }
  void Finish(Headers trailers) override { inner_->Finish(std::move(trailers)); }
  bool Closed() const override { return inner_->Closed(); }
  void OnClose(std::function<void()> callback) override { inner_->OnClose(std::move(callback)); }

 private:
  std::shared_ptr<ResponseWriter> inner_;
  Headers extra_;
};

void AnswerPreflight(const RequestHead& head, ResponseWriter& writer) {
  // Sent on refusals as well, because the answer depends on these three request headers and a
  // cache must not reuse it for a request that differs in them.
  Headers headers = {
      {"vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"}};
  std::string_view origin = FindHeader(head.headers, "origin");
  std::string_view method = FindHeader(head.headers, "access-control-request-method");
  std::vector<std::string> names;
  // A preflight that is refused still gets its 204, only without the
  // allow-headers; the browser then blocks the call itself.
  if (!origin.empty() && MethodAllowed(method) &&
      AllowedRequestHeaders(FindHeader(head.headers, "access-control-request-headers"), &names)) {
    headers.emplace_back("access-control-allow-origin", "*");
    // Names just the method asked for, not the whole list: "post" is answered with "POST".
    headers.emplace_back("access-control-allow-methods", ToUpperAscii(method));
    if (!names.empty()) {
      std::string joined;
      for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
      }
      headers.emplace_back("access-control-allow-headers", std::move(joined));
    }
  }
  writer.WriteHead(204, std::move(headers));
  writer.Finish();
}

}  // namespace

HttpHandler WithCors(HttpHandler next) {
  return [next = std::move(next)](
             const RequestHead& head,
             std::shared_ptr<ResponseWriter> writer) -> std::unique_ptr<RequestBody> {
    // OPTIONS without the request-method header is no preflight and goes on to `next` like other
    // requests.
    if (head.method == "OPTIONS" &&
        !FindHeader(head.headers, "access-control-request-method").empty()) {
      AnswerPreflight(head, *writer);
      return std::make_unique<DiscardBody>();
    }
    // Needed even when no Origin came, since the presence of allow-origin below depends on it.
    Headers extra = {{"vary", "Origin"}};
    if (!FindHeader(head.headers, "origin").empty() && MethodAllowed(head.method)) {
      extra.emplace_back("access-control-allow-origin", "*");
    }
    return next(head, std::make_shared<CorsResponseWriter>(std::move(writer), std::move(extra)));
  };
}

}  // namespace veloria::rpc
