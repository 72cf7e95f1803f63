// Test-only: an HTTP server on 127.0.0.1 inside the test process that answers
// every GET with one scripted reply and records each request target.
//
// The reply can be cut into timed pieces, can stall part-way (until the
// server is destroyed) or can end the connection before the announced length
// arrives. Destruction wakes a stalled reply, stops the server and joins its
// thread. One instance per test; set_reply() before the request is sent.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::string> pieces;  // the body, written piece by piece
    int pause_ms = 0;                 // between pieces
    bool stall_after_first = false;   // first piece, then nothing until the server ends
    bool close_after_first = false;   // announce the whole length, send the first piece, hang up
  };

  TestServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(request.target);
        reply = reply_;
      }
      answer(reply, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  void set_reply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  void set_reply(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.pieces = {std::move(body)};
    set_reply(std::move(reply));
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/cgi/u") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

 private:
  void answer(const Reply& reply, httplib::Response& response) {
    response.status = reply.status;
    size_t total = 0;
    for (const auto& piece : reply.pieces) total += piece.size();
    if (reply.pieces.size() <= 1 && !reply.stall_after_first && !reply.close_after_first) {
      response.set_content(reply.pieces.empty() ? std::string() : reply.pieces[0], "text/plain");
      return;
    }
    response.set_content_provider(total, "text/plain",
                                  [this, reply, next = size_t{0}](size_t, size_t, httplib::DataSink& sink) mutable {
                                    if (next > 0 && reply.close_after_first) return false;
                                    if (next > 0 && reply.stall_after_first) {
                                      std::unique_lock<std::mutex> lock(mutex_);
                                      wake_.wait(lock, [this] { return stopping_; });
                                      return false;
                                    }
                                    if (next > 0 && reply.pause_ms > 0) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
                                    }
                                    const std::string& piece = reply.pieces[next++];
                                    sink.write(piece.data(), piece.size());
                                    return true;
                                  });
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Reply reply_;
  std::vector<std::string> targets_;
};
