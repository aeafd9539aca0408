#pragma once
// The HTTP messages the web server reads and writes, and the small answers
// every part of it gives: plain texts, redirects, escaped HTML.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional.hpp>

namespace cutledger {

/// A response body of bytes that are either owned by the response or built
/// into the executable (served without a copy).
struct BytesBody {
  /// The bytes of one body.
  class value_type {
   public:
    /// Owns `text`.
    void Assign(std::string text) {
      owned_ = std::move(text);
      borrowed_ = false;
    }
    /// Refers to bytes that outlive the response (built-in files).
    void Borrow(std::string_view bytes) {
      owned_.clear();
      shared_.reset();
      view_ = bytes;
      borrowed_ = true;
    }
    /// Shares bytes with other responses (an answer built once for many).
    void Share(std::shared_ptr<const std::string> bytes) {
      owned_.clear();
      view_ = *bytes;
      shared_ = std::move(bytes);
      borrowed_ = true;
    }
    std::string_view View() const { return borrowed_ ? view_ : std::string_view(owned_); }
    std::size_t size() const { return View().size(); }

   private:
    std::string owned_;
    std::shared_ptr<const std::string> shared_;
    std::string_view view_;
    bool borrowed_ = false;
  };
};

/// A request body that is read and dropped as it arrives: no answer depends on
/// one, and keeping it would let every client grow the server by its size.
struct DiscardBody {
  struct value_type {};

  /// Takes the body's bytes from the parser and forgets them.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

/// A request as the server reads it: its header; the body is never kept.
using HttpRequest = boost::beast::http::request<DiscardBody>;
/// A response as the server writes it.
using HttpResponse = boost::beast::http::response<BytesBody>;

/// True when the request's framing can be trusted: no Transfer-Encoding, or
/// exactly "chunked". Anything else (another coding, chunked not last, chunked
/// twice) leaves the body's end unknown, so such a request is refused.
bool ValidTransferEncoding(const HttpRequest& request);

/// The content type of a Server-Sent Events stream.
inline constexpr std::string_view kEventStreamType = "text/event-stream";

/// True for the head of a Server-Sent Events stream, which has no length:
/// its connection carries events after it until one side closes it.
bool IsEventStream(const HttpResponse& response);

/// Beast's view of text as the standard one.
inline std::string_view asStringView(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

/// Equal but for the case of ASCII letters, as HTTP compares schemes, units
/// and codings.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// A plain-text answer that browsers must not sniff into anything else.
HttpResponse textResponse(boost::beast::http::status status, std::string text);

/// A permanent redirect to `location` with `query`, both escaped so that the
/// Location header never carries bytes the request smuggled in encoded.
HttpResponse redirect(std::string_view location, std::string_view query);

/// Text with the characters that mean something in HTML escaped.
std::string htmlEscape(std::string_view text);

}  // namespace cutledger
