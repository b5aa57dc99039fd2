// A small relay proxy for tests, on 127.0.0.1 only, written from the message
// rules alone (its own frame parser and encoder): it opens relayed TCP streams
// to loopback targets, proxy-side UDP sockets with start, data, replace and
// ping. It runs on its own thread; every client message is recorded, and a
// test can hold back answers, inject raw bytes or drop a client connection.
// Given a certificate and key (PEM files) it speaks TLS to its clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NorvuProxyTestServer {
  public:
    struct Message {
        int connection; // the client connection's number, from 1
        uint32_t type;
        uint32_t parameter;
        std::string body;
    };

    NorvuProxyTestServer(const std::string &certificate = "", const std::string &key = "");
    ~NorvuProxyTestServer();
    NorvuProxyTestServer(const NorvuProxyTestServer &) = delete;
    NorvuProxyTestServer &operator=(const NorvuProxyTestServer &) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Behaviour switches, read as each message arrives.
    std::atomic<bool> answerOpen{true};
    std::atomic<bool> failOpen{false};
    std::atomic<bool> answerCreate{true};
    std::atomic<bool> failCreate{false};
    std::atomic<bool> answerPings{true};
    std::atomic<bool> answerReplace{true}; // the socket moves either way
    std::atomic<int> startsHeldBack{0};    // this many start requests are recorded only, as if still on their way

    std::vector<Message> messages() const;
    std::vector<Message> messagesOfType(uint32_t type) const;
    // Waits (at most 10 s of real time) until the predicate holds over the messages.
    bool waitFor(const std::function<bool(const std::vector<Message> &)> &done) const;
    bool waitForCount(uint32_t type, size_t count) const;
    int connectionCount() const;
    // The proxy-side UDP port of the socket created last (0 before).
    uint16_t lastUdpPort() const;

    // Frames and sends one message on a client connection.
    void send(int connection, uint32_t type, uint32_t parameter, const std::string &body = "");
    void sendRaw(int connection, const std::string &bytes);
    // Closes a client connection (and what it relays).
    void drop(int connection);

    // Builds a message's bytes (header and body) and its frame.
    static std::string Encode(uint32_t type, uint32_t parameter, const std::string &body);
    static std::string Frame(const std::string &message);

  private:
    struct Client;
    void Run();
    void Handle(Client &client, uint32_t type, uint32_t parameter, const std::string &body);
    void SendLocked(Client &client, uint32_t type, uint32_t parameter, const std::string &body = "");
    void CloseLocked(int id);

    struct ssl_ctx_st *tls_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    int nextId_ = 1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int, Client *> clients_;
    std::vector<Message> messages_;
    uint16_t lastUdpPort_ = 0;
    std::thread thread_;
};

// A self-signed certificate for a proxy at 127.0.0.1, made with the openssl
// tool (its path from ZET_TEST_PEER_FIND) in a folder of its own that goes with it.
struct NorvuProxyTestCertificate {
    std::string dir, certificate, key;
    bool made = false;
    explicit NorvuProxyTestCertificate(const std::string &openssl);
    ~NorvuProxyTestCertificate();
};
