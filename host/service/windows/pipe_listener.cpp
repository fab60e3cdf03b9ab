#include "service/windows/pipe_listener.h"

#include <chrono>

namespace corvane {

PipeListener::PipeListener(PipeServer& server, PipeSessionFactory factory)
    : server_(server), factory_(std::move(factory)) {}

PipeListener::~PipeListener() {
    stop();
    std::list<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mutex_);
        clients.swap(clients_);
    }
    for (const std::shared_ptr<Client>& client : clients) {
        if (client->reader.joinable())
            client->reader.join();
        if (client->writer.joinable())
            client->writer.join();
    }
}

Result<void> PipeListener::run() {
    for (;;) {
        Result<std::unique_ptr<PipeStream>> accepted = server_.accept();
        if (!accepted)
            return fail(accepted.error());
        if (!accepted.value())
            return {};  // stopped
        reap();
        std::lock_guard lock(mutex_);
        if (stopping_)
            return {};
        if (clients_.size() >= kMaxClients)
            continue;  // the stream's end closes the connection
        auto client = std::make_shared<Client>();
        client->stream = std::move(accepted).value();
        clients_.push_back(client);
        client->writer = std::thread([this, client] { write_out(*client); });
        client->reader = std::thread([this, client] { serve(client); });
    }
}

void PipeListener::stop() {
    server_.cancel();
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const std::shared_ptr<Client>& client : clients_) client->stream->shutdown();
}

void PipeListener::serve(const std::shared_ptr<Client>& client) {
    std::shared_ptr<PipeSession> session;
    // The caller is who the system says it is: its process and its token's user.
    if (const Result<PipeCaller> caller = client->stream->peer(); caller) {
        // The sink holds the client: a reply to a start may come after the client has gone.
        session = factory_(caller.value(), [client](std::string line) {
            std::lock_guard lock(client->mutex);
            if (client->closing)
                return;
            client->outgoing.push_back(std::move(line));
            client->ready.notify_one();
        });
    }
    if (session) {
        char buffer[16 * 1024];
        for (;;) {
            const Result<std::size_t> got = client->stream->read(buffer, sizeof(buffer));
            if (!got || got.value() == 0 || !session->feed(std::string_view(buffer, got.value())))
                break;
        }
        session->close();
    }
    std::unique_lock lock(client->mutex);
    client->closing = true;
    client->ready.notify_all();
    // What is queued (the refusal of an over-long line, say) gets a moment to go out; a client
    // that reads nothing does not hold the thread.
    client->ready.wait_for(lock, std::chrono::seconds(2), [&] { return client->writer_done; });
    lock.unlock();
    client->stream->shutdown();
    lock.lock();
    client->finished = true;
}

void PipeListener::write_out(Client& client) {
    std::unique_lock lock(client.mutex);
    const auto done = [&] {
        client.writer_done = true;
        client.ready.notify_all();
    };
    for (;;) {
        client.ready.wait(lock, [&] { return client.closing || !client.outgoing.empty(); });
        // What was queued before the client went is still sent: a reply to its last request.
        if (client.outgoing.empty())
            return done();
        std::string line = std::move(client.outgoing.front());
        client.outgoing.pop_front();
        lock.unlock();
        const bool written = client.stream->write(line).ok();
        lock.lock();
        if (!written) {
            // The reader sees the end too and closes the session.
            client.closing = true;
            client.outgoing.clear();
            client.stream->shutdown();
            return done();
        }
    }
}

void PipeListener::reap() {
    std::list<std::shared_ptr<Client>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            bool finished = false;
            {
                std::lock_guard client_lock((*it)->mutex);
                finished = (*it)->finished;
            }
            if (finished) {
                ended.push_back(*it);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<Client>& client : ended) {
        client->reader.join();
        client->writer.join();
    }
}

}  // namespace corvane
