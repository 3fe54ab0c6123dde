// The realtime transcription WebSocket of the stand-in: one session per upgraded request,
// checked message by message and answered from a script (see realtime_sim.cpp).
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace apisim {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Record = std::function<void(nlohmann::ordered_json)>;

// The wall clock in Unix seconds, the clock the program's log is stamped with: the harness
// places the stand-in's answers among the log's lines by it.
inline double unix_seconds_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Serves the session on the stream the upgrade request came in on; `record` gets what was
// received and the problems found, once the session is over.
void serve_realtime(boost::asio::ip::tcp::socket& stream, const Request& request,
                    const nlohmann::ordered_json& script, const Record& record);
void serve_realtime(boost::beast::ssl_stream<boost::asio::ip::tcp::socket>& stream,
                    const Request& request, const nlohmann::ordered_json& script,
                    const Record& record);

}  // namespace apisim
