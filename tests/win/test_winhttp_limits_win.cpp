// The limits every WinHTTP request gets before it is sent: no redirect (it would carry the key
// to another address) and the time-outs. Opening a request needs no server.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "kalvoora/net_win.h"

namespace kalvoora::net::winhttp {
namespace {

TEST(WinHttpLimits, EveryLimitIsInForceOnARequest) {
    Handle session = open_session();
    ASSERT_TRUE(session);
    Handle connection(WinHttpConnect(session.get(), L"127.0.0.1", 9, 0));
    ASSERT_TRUE(connection);
    Handle request(WinHttpOpenRequest(connection.get(), L"POST", L"/v1/x", nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    ASSERT_TRUE(request);
    EXPECT_EQ(limit_request(request.get(), 7'500), nullptr) << GetLastError();

    // Wine cannot be asked for the redirect policy; the time-outs can be read back.
    DWORD receive = 0;
    DWORD size = sizeof receive;
    ASSERT_TRUE(WinHttpQueryOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, &size));
    EXPECT_EQ(receive, 7'500u);
}

// A handle on which the options cannot be set is reported, the redirect policy first: the
// caller then fails the request instead of sending it.
TEST(WinHttpLimits, OptionsThatCannotBeSetAreReported) {
    const char* failed = limit_request(nullptr, 1'000);
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed, "WinHttpSetOption(WINHTTP_OPTION_REDIRECT_POLICY)");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// After the upload every wait is cut to what is left of the request's deadline. WinHTTP takes a
// zero wait for no limit at all, so a deadline just ahead must still give at least 1 ms, and one
// that has passed must say so instead of handing WinHTTP a zero.
TEST(WinHttpLimits, WaitsAfterTheUploadAreWhatIsLeftOfTheDeadline) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    struct Case {
        steady_clock::duration left;
        int ms;
    };
    for (const auto& c : {Case{milliseconds(2500), 2500}, Case{microseconds(400), 1},
                          Case{nanoseconds(0), 0}, Case{-milliseconds(30), 0},
                          Case{hours(24 * 60), 2'000'000'000}}) {
        EXPECT_EQ(ms_until(now + c.left, now), c.ms) << duration<double>(c.left).count();
    }

    Handle session = open_session();
    ASSERT_TRUE(session);
    Handle connection(WinHttpConnect(session.get(), L"127.0.0.1", 9, 0));
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    ASSERT_TRUE(request);
    ASSERT_EQ(limit_request(request.get(), 30'000), nullptr) << GetLastError();
    ASSERT_EQ(limit_wait(request.get(), 1'234), nullptr) << GetLastError();
    DWORD receive = 0;
    DWORD size = sizeof receive;
    ASSERT_TRUE(WinHttpQueryOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, &size));
    EXPECT_EQ(receive, 1'234u);
    EXPECT_NE(limit_wait(nullptr, 1'000), nullptr);
}

}  // namespace
}  // namespace kalvoora::net::winhttp
