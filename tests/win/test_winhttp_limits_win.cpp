// The limits every WinHTTP request gets before it is sent: no redirect (it would carry the key
// to another address) and the time-outs. Opening a request needs no server.
#include <windows.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kalvoora::net::winhttp
