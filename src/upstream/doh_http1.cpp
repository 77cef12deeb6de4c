// Reading one HTTP/1.1 response, for DoH servers that offer no HTTP/2.
#include <charconv>
#include <string>
#include <string_view>

#include "upstream/doh_transport.h"

namespace velmo::dns::http1 {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void keep(std::string& body, std::string_view data, size_t maxBody) {
  if (body.size() < maxBody) body.append(data.substr(0, maxBody - body.size()));
}

}  // namespace

Parse parseResponse(std::string_view in, bool eof, size_t maxBody, Response& out) {
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (in.size() > 65536) return Parse::bad;
    return eof ? Parse::truncated : Parse::needMore;
  }
  std::string_view head = in.substr(0, headEnd + 2);

  // Status line: "HTTP/1.x NNN reason".
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return Parse::bad;
  int status = 0;
  if (std::from_chars(line.data() + 9, line.data() + 12, status).ptr != line.data() + 12 || status < 100) {
    return Parse::bad;
  }
  bool http10 = line[7] == '0';

  bool chunked = false, haveLength = false, close = http10, keepAliveHeader = false;
  size_t length = 0;
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return Parse::bad;
    std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      if (std::from_chars(value.data(), value.data() + value.size(), length).ptr != value.data() + value.size()) {
        return Parse::bad;
      }
      haveLength = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      chunked = hasToken(value, "chunked");
    } else if (iequals(name, "Connection")) {
      if (hasToken(value, "close")) close = true;
      if (hasToken(value, "keep-alive")) keepAliveHeader = true;
    }
  }
  if (http10 && keepAliveHeader) close = false;

  out = Response{};
  out.status = status;
  std::string_view rest = in.substr(headEnd + 4);
  bool noBody = status == 204 || status == 304 || status < 200;
  if (noBody) {
    out.consumed = headEnd + 4;
  } else if (chunked) {
    size_t pos = 0;
    for (;;) {
      size_t lineEnd = rest.find("\r\n", pos);
      if (lineEnd == std::string_view::npos) return eof ? Parse::truncated : Parse::needMore;
      std::string_view sizeText = rest.substr(pos, lineEnd - pos);
      sizeText = sizeText.substr(0, sizeText.find(';'));
      size_t size = 0;
      auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (ec != std::errc() || sizeText.empty()) return Parse::bad;
      pos = lineEnd + 2;
      if (size == 0) {
        // Trailers (ignored) up to an empty line.
        for (;;) {
          size_t te = rest.find("\r\n", pos);
          if (te == std::string_view::npos) return eof ? Parse::truncated : Parse::needMore;
          bool empty = te == pos;
          pos = te + 2;
          if (empty) break;
        }
        break;
      }
      if (rest.size() - pos < size + 2) {
        if (out.body.size() + (rest.size() - pos) < maxBody) return eof ? Parse::truncated : Parse::needMore;
        keep(out.body, rest.substr(pos), maxBody);  // enough kept; the connection is not reused
        out.consumed = in.size();
        out.keepAlive = false;
        return Parse::done;
      }
      keep(out.body, rest.substr(pos, size), maxBody);
      pos += size + 2;
    }
    out.consumed = headEnd + 4 + pos;
  } else if (haveLength) {
    if (rest.size() < length && rest.size() >= maxBody) {
      // Enough kept; the rest is not read, and the connection not reused.
      keep(out.body, rest, maxBody);
      out.consumed = in.size();
      out.keepAlive = false;
      return Parse::done;
    }
    if (rest.size() < length) return eof ? Parse::truncated : Parse::needMore;
    keep(out.body, rest.substr(0, length), maxBody);
    out.consumed = headEnd + 4 + length;
  } else {
    // The body runs to the end of the connection.
    if (!eof && rest.size() < maxBody) return Parse::needMore;
    keep(out.body, rest, maxBody);
    out.consumed = in.size();
    close = true;
  }
  out.keepAlive = !close;
  return Parse::done;
}

}  // namespace velmo::dns::http1
