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
    // connections without end is turned away instead of exhausting the service. The last few
    // are kept for administrators and the engine's owner; no user, and no one process, holds
    // more than its share.
    static constexpr std::size_t kMaxClients = 32;
    static constexpr std::size_t kReservedClients = 4;
    static constexpr std::size_t kMaxClientsPerUser = 8;
    static constexpr std::size_t kMaxClientsPerProcess = 4;
    // A client whose unread replies pass this is dropped at once.
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    PipeListener(PipeServer& server, PipeSessionFactory factory);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Accepts clients until stop(); returns the accept's failure, if any.
    Result<void> run();
    // Ends run() and every client; safe from any thread.
    void stop();
    // Besides administrators, who may take the kept slots (the engine's owner). Before run().
    void set_reserved(std::function<bool(const PipeCaller&)> reserved) {
        reserved_ = std::move(reserved);
    }

  private:
    struct Client {
        std::unique_ptr<PipeStream> stream;
        PipeCaller caller;
        std::size_t queued_bytes = 0;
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
    std::function<bool(const PipeCaller&)> reserved_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::list<std::shared_ptr<Client>> clients_;
};

}  // namespace corvane
