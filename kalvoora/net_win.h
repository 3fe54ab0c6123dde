// What the WinHTTP request and WebSocket sides of the network seam share. Included only by the
// Windows implementation files of `net`.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace kalvoora::net::winhttp {

struct HandleCloser {
    void operator()(HINTERNET h) const {
        if (h) WinHttpCloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A session on the system's proxy settings: automatic proxy follows them, script or
// auto-detection included; older systems (and some Wine versions) only know the default type.
// Null when WinHTTP refuses both; the caller reports GetLastError().
inline Handle open_session() {
    Handle session(WinHttpOpen(L"Vozari/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        session.reset(WinHttpOpen(L"Vozari/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    return session;
}

// Seconds as WinHTTP's milliseconds: at least 1, at most what an int holds.
inline int timeout_ms(double seconds) {
    if (seconds <= 0) seconds = 0.001;
    return seconds * 1000 > 2e9 ? 2'000'000'000 : std::max(1, int(seconds * 1000));
}

// Every phase of the request gets the time-out. The wait for the response headers needs its own
// option: the receive time-out alone does not cover it under Wine. A redirect would carry the
// key to another address, so it is treated as an answer instead. Returns the name of the call
// that failed (GetLastError() tells why), or null when all of it is in force; a request whose
// limits are not in force must not be sent.
[[nodiscard]] inline const char* limit_request(HINTERNET request, int ms) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
        return "WinHttpSetOption(WINHTTP_OPTION_REDIRECT_POLICY)";
    if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) return "WinHttpSetTimeouts";
    DWORD wait = DWORD(ms);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait))
        return "WinHttpSetOption(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT)";
    return nullptr;
}

// The waits that are left once the request body is out: for the headers and for each read of
// the answer, no longer than what remains until the deadline. Returns the name of the call that
// failed, or null.
[[nodiscard]] inline const char* limit_wait(HINTERNET request, int ms) {
    DWORD wait = DWORD(ms);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait))
        return "WinHttpSetOption(WINHTTP_OPTION_RECEIVE_TIMEOUT)";
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait))
        return "WinHttpSetOption(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT)";
    return nullptr;
}

// Milliseconds from now until `deadline`, at least 1 while it lies ahead; 0 once it has passed.
inline int ms_until(std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (now >= deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return int(std::clamp<long long>(left, 1, 2'000'000'000));
}

// The upload goes out in pieces of this size, so that the send time-out measures progress: a
// piece fails only when it does not get out within the time-out. Each piece is a call into
// WinHTTP and a wait for its send, which small pieces pay many times over on a long recording
// (a 60 s WAV is 1.9 MB, its Gemini body 2.6 MB); at this size an uplink still needs less than
// 9 KB a second to get a piece out within a 30 s time-out.
inline constexpr std::size_t UPLOAD_PIECE = 256 * 1024;

}  // namespace kalvoora::net::winhttp
