// An in-memory WebSocket and its connector for the native tests: it records the handshake and
// every text the client sends, and the test (or a script reacting to what was sent) plays the
// service's part: messages, normal and abnormal closes, a close it never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kalvoora/websocket.h"

namespace kalvoora::testing {

class FakeWebSocket : public net::WebSocket {
  public:
    // Called on the sending thread after each text the client sends (the service's reaction).
    std::function<void(FakeWebSocket& socket, const std::string& text)> on_text;
    // The service answers our close frame (a normal end). False: it never does.
    bool echo_close = true;
    // Every send fails as on a connection that is gone.
    bool fail_sends = false;

    // ---- the service's side ----
    void push(std::string message) { add(Event{std::move(message), false, {}}); }
    void close_normal() { add(Event{{}, true, {}}); }
    void close_abnormal(std::string why = "connection reset (1006)") {
        add(Event{{}, true, std::move(why)});
    }
    std::vector<std::string> sent() const {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }
    bool shut_down() const {
        std::lock_guard<std::mutex> g(lock_);
        return shut_down_;
    }

    // ---- the client's side ----
    void send_text(std::string_view text) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (fail_sends || shut_down_ || ended_)
                throw net::TransportError(net::FailureKind::write, "send on a closed connection");
            sent_.emplace_back(text);
        }
        if (on_text) on_text(*this, std::string(text));
    }
    std::optional<std::string> receive() override {
        std::unique_lock<std::mutex> held(lock_);
        // A bound of its own so that a faulty test fails instead of hanging.
        if (!arrived_.wait_for(held, std::chrono::seconds(30), [&] { return !events_.empty(); }))
            throw net::TransportError(net::FailureKind::timeout, "fake receive waited 30 s");
        Event e = events_.front();
        if (!e.end) events_.pop_front();  // an end stays: every later receive sees it too
        if (e.end) ended_ = true;
        held.unlock();
        if (!e.end) return e.message;
        if (!e.error.empty()) throw net::TransportError(net::FailureKind::read, e.error);
        return std::nullopt;
    }
    void shutdown() override {
        bool answer = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (shut_down_) return;
            shut_down_ = true;
            answer = echo_close && !ended_;
        }
        if (answer) close_normal();
    }

  private:
    struct Event {
        std::string message;
        bool end = false;
        std::string error;  // an abnormal end when not empty
    };
    void add(Event e) {
        {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(std::move(e));
        }
        arrived_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
    std::vector<std::string> sent_;
    bool shut_down_ = false;
    bool ended_ = false;
};

// Hands out one fake socket (or a connect failure) and records each handshake.
struct FakeConnector {
    struct Handshake {
        std::string url;
        net::Headers headers;
        double timeout = 0;
    };
    std::shared_ptr<FakeWebSocket> socket = std::make_shared<FakeWebSocket>();
    std::optional<net::TransportError> error;

    std::vector<Handshake> handshakes() const {
        std::lock_guard<std::mutex> g(lock);
        return handshakes_;
    }
    static net::WebSocketConnect function(const std::shared_ptr<FakeConnector>& self) {
        return [self](const std::string& url, const net::Headers& headers, double timeout) {
            std::lock_guard<std::mutex> g(self->lock);
            self->handshakes_.push_back({url, headers, timeout});
            if (self->error) throw *self->error;
            return std::shared_ptr<net::WebSocket>(self->socket);
        };
    }

  private:
    mutable std::mutex lock;
    std::vector<Handshake> handshakes_;
};

}  // namespace kalvoora::testing
