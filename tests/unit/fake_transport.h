// An in-memory HTTP transport for tests: answers come from a script, requests are recorded.
#pragma once

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/logsetup.h"
#include "kalvoora/net.h"
#include "test_support.h"

namespace kalvoora::testing {

class FakeTransport : public net::Transport {
public:
    using Handler = std::function<net::Response(const net::Request&)>;

    FakeTransport& reply(int status, std::string body, net::Headers headers = {}) {
        script.push_back([=](const net::Request&) { return net::Response{status, headers, body}; });
        return *this;
    }
    FakeTransport& fail(net::FailureKind kind, std::string message = "fake transport failure") {
        script.push_back([=](const net::Request&) -> net::Response { throw net::TransportError(kind, message); });
        return *this;
    }
    FakeTransport& on(Handler handler) {
        script.push_back(std::move(handler));
        return *this;
    }
    // Every later request gets this answer once the script is used up.
    FakeTransport& always(Handler handler) {
        fallback = std::move(handler);
        return *this;
    }

    // Like the real transport, safe to call from several threads at once (after a quit the
    // program may still finish one dictation while another starts). The answer itself is made
    // outside the lock, so a handler may block.
    net::Response send(const net::Request& request) override {
        if (!gate.pass()) ADD_FAILURE() << "the transport's gate stayed closed: " << request.url;
        Handler next;
        {
            std::lock_guard<std::mutex> guard(record_lock);
            requests.push_back(request);
            if (!script.empty()) {
                next = std::move(script.front());
                script.pop_front();
            } else {
                next = fallback;
            }
        }
        if (next) return next(request);
        ADD_FAILURE() << "request nobody expected: " << request.method << " " << request.url;
        throw net::TransportError(net::FailureKind::protocol, "unscripted request");
    }

    // Closed by a test that must see what holds while a request is still unanswered.
    Gate gate;
    std::deque<Handler> script;
    Handler fallback;
    std::vector<net::Request> requests;
    std::mutex record_lock;  // guards script and requests while requests run
};

// Sets (or with nullptr removes) an environment variable for the rest of the test.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
}

inline std::string header_of(const net::Request& r, const std::string& name) {
    net::Response probe{0, r.headers, ""};
    return probe.header(name).value_or("<none>");
}

// One part of a multipart/form-data body.
struct FormField {
    std::string value;
    std::string filename;
    std::string content_type;
    bool has_filename = false;
};

// A multipart body written field by field, the plain way: what the encoder must give, byte for
// byte, for these parts and this boundary.
inline std::string plain_form(const std::vector<net::FormPart>& parts,
                              const std::string& boundary) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\n";
            body += "Content-Type: " +
                    (p.content_type.empty() ? "application/octet-stream" : p.content_type);
        }
        body += "\r\n\r\n";
        body += p.value;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// The boundary a request's multipart content type names.
inline std::string boundary_of(const net::Request& r) {
    const std::string ct = header_of(r, "Content-Type");
    const auto b = ct.find("boundary=");
    return b == std::string::npos ? "" : ct.substr(b + 9);
}

// Parses what encode_multipart wrote (and what a service would accept); fields by name.
inline std::map<std::string, FormField> parse_form(const net::Request& r) {
    std::map<std::string, FormField> out;
    std::string ct = header_of(r, "Content-Type");
    auto b = ct.find("boundary=");
    if (b == std::string::npos) return out;
    std::string delim = "--" + ct.substr(b + 9);
    const std::string& body = r.body;
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CR LF
        auto head_end = body.find("\r\n\r\n", pos);
        auto next = body.find("\r\n" + delim, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        std::string head = body.substr(pos, head_end - pos);
        FormField f;
        f.value = body.substr(head_end + 4, next - head_end - 4);
        auto n = head.find("name=\"");
        std::string name = head.substr(n + 6, head.find('"', n + 6) - n - 6);
        if (auto fn = head.find("filename=\""); fn != std::string::npos) {
            f.has_filename = true;
            f.filename = head.substr(fn + 10, head.find('"', fn + 10) - fn - 10);
        }
        if (auto t = head.find("Content-Type: "); t != std::string::npos) {
            auto end = head.find("\r\n", t);
            f.content_type = head.substr(t + 14, end == std::string::npos ? std::string::npos : end - t - 14);
        }
        out[name] = f;
        pos = next + 2;
    }
    return out;
}

// The warnings of one logger among the captured records.
inline std::vector<std::string> warnings_of(const LogCapture& logs, const std::string& logger) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == logsetup::Level::warning && r.logger == logger) out.push_back(r.message);
    return out;
}

}  // namespace kalvoora::testing
