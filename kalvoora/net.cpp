// The portable half of the HTTP seam: failure names, URL parts, base addresses, multipart.
#include "kalvoora/net.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::net {

namespace {

// Folds only ASCII letters, so the result does not depend on the locale. The sizes are compared
// first because std::equal reads as many characters from `b` as `a` holds.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Stands in when the platform has no transport, so clients meet the usual TransportError instead
// of a null pointer. It has no state, so one instance can serve every caller.
class NoTransport : public Transport {
public:
    Response send(const Request&) override {
        throw TransportError(FailureKind::connect, NO_TRANSPORT);
    }
};

}  // namespace

// Returns a copy, which stays valid after the Response is gone. A header that is present but empty
// gives an empty string, not nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

const char* kind_text(FailureKind kind) {
    switch (kind) {
        case FailureKind::connect: return "connect";
        case FailureKind::name_resolution: return "name_resolution";
        case FailureKind::tls: return "tls";
        case FailureKind::timeout: return "timeout";
        case FailureKind::read: return "read";
        case FailureKind::write: return "write";
        case FailureKind::protocol: return "protocol";
    }
    // Reached only by a value cast from outside the enumerators. With no default case above, a
    // compiler can still warn when a new kind is left out.
    return "protocol";
}

const char* kind_error_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::connect: return "ConnectError";
        case FailureKind::name_resolution: return "NameResolutionError";
        case FailureKind::tls: return "TLSError";
        case FailureKind::timeout: return "TimeoutError";
        case FailureKind::read: return "ReadError";
        case FailureKind::write: return "WriteError";
        case FailureKind::protocol: return "ProtocolError";
    }
    return "ProtocolError";
}

// In the initializer list the name inside the parentheses is the parameter and the one before them
// is the member.
TransportError::TransportError(FailureKind kind, std::string message, unsigned long system_code)
    : std::runtime_error(std::move(message)), kind(kind), system_code(system_code) {}

std::shared_ptr<Transport> default_transport() {
    if (auto t = system_transport()) return t;
    // Built once, on the first call that finds no system transport, and shared from then on.
    static const auto none = std::make_shared<NoTransport>();
    return none;
}

bool has_system_transport() { return system_transport() != nullptr; }

Url parse_url(std::string_view url) {
    Url out;
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) throw std::invalid_argument("URL without scheme");
    for (char c : url.substr(0, sep)) out.scheme += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    int default_port = 0;
    if (out.scheme == "http" || out.scheme == "ws") default_port = 80;
    else if (out.scheme == "https" || out.scheme == "wss") default_port = 443;
    else throw std::invalid_argument("unsupported URL scheme");
    auto rest = url.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    auto authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A query may follow the host directly; the request path must still begin with a slash.
    if (!out.path.empty() && out.path[0] == '?') out.path = "/" + out.path;
    // Only the authority is searched, so an '@' in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos)
        throw std::invalid_argument("URL with user information");
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so the brackets are handled before any search for a port
    // colon. The host is kept without them: "[::1]:8080" gives "::1" and "8080", and
    // is_safe_override compares with that bare form.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("bad IPv6 host");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw std::invalid_argument("bad URL authority");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) throw std::invalid_argument("URL without host");
    out.host = std::string(host);
    if (port.empty()) {
        out.port = default_port;
    } else {
        int value = 0;
        for (char c : port) {
            // Testing `value` before it is multiplied keeps it at 655359 or less, so a long run of
            // digits cannot overflow the int.
            if (c < '0' || c > '9' || value > 65535) throw std::invalid_argument("bad URL port");
            value = value * 10 + (c - '0');
        }
        // Catches port 0 and numbers such as 70000, which pass the limit only with their last
        // digit.
        if (value <= 0 || value > 65535) throw std::invalid_argument("bad URL port");
        out.port = value;
    }
    return out;
}

// A text made of slashes alone comes back empty.
std::string trim_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

namespace {

bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    for (size_t start = 0;; ++parts) {
        const size_t dot = host.find('.', start);
        // For the last number `dot` is npos; the count is then huge and substr stops at the end of
        // the host.
        const std::string_view part = host.substr(start, dot - start);
        // Decimal only: a leading zero reads as octal and hex as hex in some resolvers.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        // Three digits at most, so the value cannot pass 999 before the range check.
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

}  // namespace

bool is_safe_override(std::string_view url) {
    Url parts;
    try {
        parts = parse_url(url);
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (parts.scheme == "https") return true;
    // parse_url also accepts ws and wss, which are no address for an HTTP client.
    if (parts.scheme != "http") return false;
    // The host keeps the case it was typed in, hence same_name. For IPv6 only the spelling "::1"
    // counts; longer forms of the same address are refused.
    return same_name(parts.host, "localhost") || parts.host == "::1" ||
           is_loopback_ipv4(parts.host);
}

// Works on the raw text without parse_url, because the values it is asked to show are the ones
// that may not parse.
std::string shown_address(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::string out(url.substr(0, 300));
    const size_t scheme_end = out.find("://");
    const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const size_t authority_end = std::min(out.find('/', authority), out.size());
    const size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority && at < authority_end)
        out.erase(authority, at + 1 - authority);
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // all turn into "?". A line break left in the value would start a new line in the log.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return base::sanitize_utf8(out);
}

std::string base_url_from_env(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return trim_slashes(fallback);
    if (is_safe_override(value)) return trim_slashes(value);
    // Every client reads the variable again; the user hears of a value once.
    static std::mutex lock;
    // Holds the last refused value of each variable: the same value again is quiet, a changed one
    // warns again. It is never destroyed, so late calls during exit still find it.
    static auto* warned = new std::map<std::string, std::string>;  // variable -> value
    {
        // Held across the log call, so the logger's own locks are taken inside this one. A log
        // observer must not call back into this function.
        std::lock_guard<std::mutex> hold(lock);
        // The first look-up creates an empty string; `value` is not empty here, so the first
        // refusal always differs and warns.
        auto& last = (*warned)[variable];
        if (last != value) {
            last = value;
            logsetup::Logger("kalvoora")
                .warning("Bo qua dia chi thay the khong an toan: %s", shown_address(value).c_str());
        }
    }
    return trim_slashes(fallback);
}

Multipart encode_multipart(const std::vector<FormPart>& parts) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device seed;
    std::mt19937 gen(seed());
    std::string boundary;
    // Captures by reference, so each round tests the boundary just drawn. Only values are
    // searched, not names or file names.
    auto clashes = [&] {
        for (const auto& p : parts)
            if (p.value.find(boundary) != std::string::npos) return true;
        return false;
    };
    do {
        boundary = "vozari-";
        // The remainder is 0 to 35, which never reaches the terminating NUL of `digits`.
        for (int i = 0; i < 24; ++i) boundary += digits[gen() % 36];
    } while (clashes());
    // A statement of its own, so that the boundary has been read before the next line moves it
    // away.
    std::string body = multipart_body(parts, boundary);
    return {std::move(boundary), std::move(body)};
}

std::string multipart_body(const std::vector<FormPart>& parts, std::string_view boundary) {
    // Each part is its head, its value and a line end; the file's value is the whole WAV, so
    // the size is reckoned first and every byte is written once.
    static constexpr std::string_view DISPOSITION = "Content-Disposition: form-data; name=\"";
    static constexpr std::string_view FILENAME = "\"; filename=\"";
    static constexpr std::string_view TYPE = "\"\r\nContent-Type: ";
    static constexpr std::string_view OCTETS = "application/octet-stream";
    // Used for both the size and the text, so the two agree on the default type. The view points
    // into `parts`, which outlives it.
    const auto type_of = [](const FormPart& p) {
        return p.content_type.empty() ? OCTETS : std::string_view(p.content_type);
    };
    std::size_t size = 2 + boundary.size() + 4;  // the closing line
    for (const auto& p : parts) {
        size += 2 + boundary.size() + 2 + DISPOSITION.size() + p.name.size();
        // A plain field needs only the closing quote of its name. For a file, FILENAME and TYPE
        // each begin with the quote that closes the text before them.
        size += p.filename.empty()
                    ? 1
                    : FILENAME.size() + p.filename.size() + TYPE.size() + type_of(p).size();
        // The blank line takes 4 bytes and the line end 2. With boundary "b", a plain field "a" of
        // value "x" comes to 52 bytes, and with the 7 of the closing line to 59.
        size += 4 + p.value.size() + 2;
    }
    std::string body;
    body.reserve(size);
    for (const auto& p : parts) {
        body.append("--").append(boundary).append("\r\n").append(DISPOSITION).append(p.name);
        if (p.filename.empty())
            body += '"';
        else
            body.append(FILENAME).append(p.filename).append(TYPE).append(type_of(p));
        body.append("\r\n\r\n").append(p.value).append("\r\n");
    }
    body.append("--").append(boundary).append("--\r\n");
    return body;
}

}  // namespace kalvoora::net
