// What the network tests share: the stand-in's addresses from the environment and the audio
// they send.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/config.h"
#include "kalvoora/net.h"

namespace kalvoora::winnet {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// `seconds` of a quiet square tone as a 16-bit mono PCM WAV file at 16 kHz.
inline std::string wav_file(double seconds = 0.25) {
    const std::size_t samples = std::size_t(seconds * 16000);
    std::string data(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const short s = short((i % 40 < 20) ? 800 : -800);
        data[2 * i] = char(s & 0xFF);
        data[2 * i + 1] = char((s >> 8) & 0xFF);
    }
    auto le32 = [](unsigned v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + le32(36 + unsigned(data.size())) + "WAVE" + "fmt " + le32(16) + le16(1) +
           le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16) + "data" +
           le32(unsigned(data.size())) + data;
}

// The 30 ms block `index` of a 440 Hz tone at 16 kHz, as the microphone delivers it.
inline std::vector<std::int16_t> tone_block(int index) {
    std::vector<std::int16_t> b(480);
    for (int i = 0; i < 480; ++i)
        b[i] =
            std::int16_t(6000 * std::sin(2 * 3.14159265358979 * 440 * (index * 480 + i) / 16000.0));
    return b;
}

// A test against the stand-in that tests/scripts/win_net_apisim.sh started: it fails when the
// stand-in is not there, and begins with empty scripts and records.
class ApiSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        http_port = env("VOZARI_APISIM_HTTP");
        if (http_port.empty())
            FAIL() << "apisim is not running (tests/scripts/win_net_apisim.sh runs these)";
        control("/_sim/reset", "");
    }

    std::string base() const { return "http://127.0.0.1:" + http_port; }
    // A request to the stand-in's control API ("/_sim/..."), its JSON answer.
    config::Json control(const std::string& path, const std::string& body) {
        net::Request r;
        r.method = path == "/_sim/requests" ? "GET" : "POST";
        r.url = base() + path;
        r.body = body;
        r.timeout_seconds = 10;
        auto response = net::system_transport()->send(r);
        EXPECT_EQ(response.status, 200) << response.body;
        return config::Json::parse(response.body);
    }

    std::string http_port;
};

}  // namespace kalvoora::winnet
