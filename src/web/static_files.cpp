/*
 * Answers requests for the built-in files. serveStatic looks the clean path up in a FileSet and
 * answers with a file through serveFile, a folder as an HTML page of links, a redirect, or 404.
 * serveFile applies at most one byte range, which parseRange reads from the Range header, and
 * takes the content type from contentType: by extension first, by the file's opening bytes second.
 * A file's bytes are handed to the body with Borrow; only the folder page is built as a new
 * string.
 */
#include "web/static_files.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "text.h"
#include "web/url.h"

namespace cutledger {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

/// Content type from the file's extension, else from its first bytes.
std::string_view contentType(std::string_view path, std::string_view data) {
  // clang-format off
  static const std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".ttf", "font/ttf"},                  {".otf", "font/otf"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},  {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  // clang-format on
  auto slash = path.rfind('/');
  // The dot must come after the last slash, so "static/v1.2/app" has no extension and is typed by
  // its content; case is ignored, so "logo.PNG" gets image/png.
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kByExtension) {
      if (equalsIgnoringCase(ext, e)) return type;
    }
  }
  // Only the first 512 bytes are examined, and each signature below must match at the very start.
  std::string_view head = data.substr(0, 512);
  if (head.starts_with(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (head.starts_with("OTTO")) return "font/otf";
  if (head.starts_with("wOFF")) return "font/woff";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (equalsIgnoringCase(head.substr(0, 14), "<!doctype html") ||
      equalsIgnoringCase(head.substr(0, 5), "<html")) {
    return "text/html; charset=utf-8";
  }
  // Any control byte other than tab, line feed, form feed, carriage return or escape marks the
  // file as binary; bytes from 0x7f up do not, so UTF-8 text stays text/plain.
  bool binary = std::any_of(head.begin(), head.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x09 || c == 0x0b || (c >= 0x0e && c < 0x20 && c != 0x1b);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

/// A byte range of a file: first byte and length.
struct byteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

/// What a Range header asks of a file of `size` bytes.
struct rangeRequest {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  byteRange range;
};

/// Digits to a number; one beyond the range saturates, since such an offset
/// lies past the end of any file. Nothing when empty or not all digits.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  // The digit check keeps signs, spaces and hex away from ParseDecimal; a value it cannot give
  // becomes the largest uint64, so a start is unsatisfiable and an end is clamped to the last
  // byte.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto value = ParseDecimal(text);
  return value ? static_cast<std::uint64_t>(*value) : std::numeric_limits<std::uint64_t>::max();
}

// Optional white space around header values: spaces and tabs only.
std::string_view trimOWS(std::string_view text) { return TrimSpace(text, " \t"); }

/// One byte range is honoured. A header that is malformed or asks for several
/// ranges is ignored and the whole file served, which HTTP allows.
rangeRequest parseRange(std::string_view header, std::uint64_t size) {
  header = trimOWS(header);
  if (header.size() < 6 || !equalsIgnoringCase(header.substr(0, 6), "bytes=")) return {};
  std::string_view range = trimOWS(header.substr(6));
  // A comma means several ranges, and the whole file is served instead.
  if (range.find(',') != std::string_view::npos) return {};
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view firstText = trimOWS(range.substr(0, dash));
  std::string_view lastText = trimOWS(range.substr(dash + 1));
  // For a 1000-byte file, "bytes=-200" gives {800, 200} and "bytes=-5000" is capped to {0, 1000};
  // "-0" and any suffix of an empty file are unsatisfiable.
  if (firstText.empty()) {  // the final n bytes
    auto suffix = parseCount(lastText);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {rangeRequest::kUnsatisfiable};
    std::uint64_t length = std::min(*suffix, size);
    return {rangeRequest::kPart, {size - length, length}};
  }
  auto first = parseCount(firstText);
  if (!first) return {};
  // For an empty file last stays 0 instead of wrapping below zero; the start check then refuses
  // every range, since first >= 0 always holds.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto asked = parseCount(lastText);
    // An end before the start voids the header and the whole file is sent; a later end is clamped,
    // so "bytes=900-2000" on 1000 bytes gives {900, 100}, while "bytes=1000-" gets 416.
    if (!asked || *asked < *first) return {};
    last = std::min(last, *asked);
  }
  if (*first >= size) return {rangeRequest::kUnsatisfiable};
  return {rangeRequest::kPart, {*first, last - *first + 1}};
}

HttpResponse serveFile(const HttpRequest& request, std::string_view path, std::string_view data) {
  rangeRequest range;
  // Without validators an If-Range never matches, so the whole file goes out.
  if (request.count(http::field::range) != 0 && request.count(http::field::if_range) == 0) {
    range = parseRange(asStringView(request[http::field::range]), data.size());
  }
  if (range.kind == rangeRequest::kUnsatisfiable) {
    HttpResponse res =
        textResponse(http::status::range_not_satisfiable, "invalid range: failed to overlap\n");
    res.set(http::field::content_range, fmt::format("bytes */{}", data.size()));
    return res;
  }
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::accept_ranges, "bytes");
  const std::string_view type = contentType(path, data);
  res.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  if (range.kind == rangeRequest::kPart) {
    res.result(http::status::partial_content);
    // The end is inclusive: {800, 200} of 1000 bytes becomes "bytes 800-999/1000", and the body is
    // cut to those bytes.
    res.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", range.range.first,
                        range.range.first + range.range.length - 1, data.size()));
    data = data.substr(range.range.first, range.range.length);
  }
  res.body().Borrow(data);
  return res;
}

}  // namespace

HttpResponse serveStatic(const FileSet& files, const HttpRequest& request, std::string_view path) {
  // "/static/css/" is looked up as "static/css", with folderForm set.
  std::string_view name = path.substr(1);
  bool folderForm = name.ends_with("/");
  if (folderForm) name.remove_suffix(1);
  if (auto data = files.Open(name)) {
    // A file asked for with a final slash redirects to the slashless form, so each file has one
    // URL.
    if (folderForm) return redirect(fmt::format("/{}", name), {});
    return serveFile(request, name, *data);
  }
  if (files.IsFolder(name)) {
    // The listing's links are relative and resolve against the final slash; without it they would
    // point at the parent folder.
    if (!folderForm) return redirect(fmt::format("/{}/", name), {});
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& entry : files.List(name)) {
      // Each link is percent-encoded and then HTML-escaped for the attribute; the visible name is
      // only HTML-escaped.
      body += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(encodeURLPath(entry)),
                          htmlEscape(entry));
    }
    body += "</pre>\n";
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body().Assign(std::move(body));
    return res;
  }
  return textResponse(http::status::not_found, "404 page not found\n");
}

}  // namespace cutledger
