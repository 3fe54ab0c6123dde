// The HTTP seam: one request in, a status with headers and body out, or a transport failure
// that says which phase broke. The Windows build sends through WinHTTP (net_win.cpp); the
// native build has no transport of its own and tests give the recognizers a fake instead.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvoora::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;  // absolute http:// or https:// address
    Headers headers;
    std::string body;
    // Connecting and each step of the upload get this long; once the body is out, the headers
    // and the whole answer share one deadline this long. An upload that makes progress may take
    // longer (a long recording on a slow uplink), one during which no byte goes out may not.
    double timeout_seconds = 30;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind { connect, name_resolution, tls, timeout, read, write, protocol };

// "connect", "name_resolution", "tls", "timeout", "read", "write", "protocol".
const char* kind_text(FailureKind kind);
// A stable type-like name for details and log lines: "ConnectError", "TimeoutError", ...
const char* kind_error_name(FailureKind kind);

// The request never got a complete answer. `system_code` is the platform's error number
// (0 when there is none); it is for the log, decisions go by `kind`.
class TransportError : public std::runtime_error {
public:
    TransportError(FailureKind kind, std::string message, unsigned long system_code = 0);
    FailureKind kind;
    unsigned long system_code;
};

// Answers above this size are refused with the `protocol` kind: no service of ours sends
// anything near it, and a runaway body must not eat the memory of a tray program.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 32u * 1024u * 1024u;

class Transport {
public:
    virtual ~Transport() = default;
    // Blocks for the connection and the upload, then for at most the request's time-out. Any
    // HTTP status is a Response; only a missing, cut or broken answer throws TransportError.
    virtual Response send(const Request& request) = 0;
};

// The platform's transport (WinHTTP), or nullptr in a build that has none (native).
std::shared_ptr<Transport> system_transport();
bool has_system_transport();

// The transport a client uses when none is given: the platform's, or one whose every send
// fails with "this build has no transport".
std::shared_ptr<Transport> default_transport();
inline constexpr const char* NO_TRANSPORT = "ban dung nay khong co duong truyen HTTP";

// The parts of an absolute URL. Port is filled from the scheme when the URL names none.
struct Url {
    std::string scheme;  // "http" or "https" (also "ws"/"wss" for the streaming seam)
    std::string host;
    int port = 0;
    std::string path;  // path and query, at least "/"
};
// Throws std::invalid_argument for anything that is not scheme://host[:port][/path].
Url parse_url(std::string_view url);

// Where requests go: the environment override when set, non-empty and safe, else `fallback`.
// Trailing slashes are dropped. The override changes only the address, never the checks. An
// unsafe value is ignored with one warning per value, "Bo qua dia chi thay the khong an toan".
inline constexpr const char* OPENAI_BASE_ENV = "VOZARI_OPENAI_BASE_URL";
inline constexpr const char* GEMINI_BASE_ENV = "VOZARI_GEMINI_BASE_URL";
std::string base_url_from_env(const char* variable, std::string_view fallback);
// Whether an override may carry keys and audio: https:// to any host, http:// only to this
// machine (127.0.0.0/8 in four decimal numbers, "localhost", [::1]). Anything else, including
// what does not parse, would let a planted variable send them elsewhere in clear text.
bool is_safe_override(std::string_view url);
// The address as a log line may show it: without user information, query or fragment (where
// keys travel), control characters as "?", and cut to a few hundred bytes.
std::string shown_address(std::string_view url);
std::string trim_slashes(std::string_view url);

// multipart/form-data: fields in order, each a plain value or a file upload.
struct FormPart {
    std::string name;
    std::string value;
    std::string filename;      // empty for a plain field
    std::string content_type;  // only with a filename
};
struct Multipart {
    std::string boundary;
    std::string body;
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
// The boundary is chosen so that it occurs in no value.
Multipart encode_multipart(const std::vector<FormPart>& parts);
// The body of `parts` with that boundary (which must occur in no value), each part a boundary
// line, its head, a blank line, its value and a line end, then the closing boundary line.
std::string multipart_body(const std::vector<FormPart>& parts, std::string_view boundary);

// The streaming issue adds the WebSocket seam here (connect with request headers and a
// handshake time limit, send text, receive whole messages, shutdown with a bounded wait).

}  // namespace kalvoora::net
