#pragma once
// Serves the engine service's pipe on Windows: accepts clients, learns who each one is from the
// system, and gives each a reader and a writer thread, so that one slow or silent client holds up
// nobody else. What a client's lines mean is the session's business.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/service_link/pipe.h"

namespace corvane {

// One client's side of the service.
class PipeSession {
  public:
    virtual ~PipeSession() = default;
    // The client's bytes; false drops it (a line over the limit).
    virtual bool feed(std::string_view bytes) = 0;
    // The client has gone.
    virtual void close() = 0;
};

// Makes the session of a client; `send` queues a line to it and may be called from any thread.
// Null refuses the client.
using PipeSessionFactory = std::function<std::shared_ptr<PipeSession>(
    const PipeCaller& caller, std::function<void(std::string)> send)>;

class PipeListener {
  public:
    // More clients at once than anyone needs: each costs two threads, so a caller that opens
    // connections without end is turned away instead of exhausting the service.
    static constexpr std::size_t kMaxClients = 32;

    PipeListener(PipeServer& server, PipeSessionFactory factory);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Accepts clients until stop(); returns the accept's failure, if any.
    Result<void> run();
    // Ends run() and every client; safe from any thread.
    void stop();

  private:
    struct Client {
        std::unique_ptr<PipeStream> stream;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> outgoing;
        bool closing = false;
        bool writer_done = false;
        bool finished = false;
        std::thread reader;
        std::thread writer;
    };

    void serve(const std::shared_ptr<Client>& client);
    void write_out(Client& client);
    // Joins the clients that have ended.
    void reap();

    PipeServer& server_;
    PipeSessionFactory factory_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::list<std::shared_ptr<Client>> clients_;
};

}  // namespace corvane
