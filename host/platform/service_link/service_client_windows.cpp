#include "platform/service_link/service_client.h"

namespace corvane {
namespace {

class PipeClient final : public LocalClient {
  public:
    explicit PipeClient(std::unique_ptr<PipeStream> stream) : stream_(std::move(stream)) {}

    Result<void> send(std::string_view bytes) override { return stream_->write(bytes); }
    Result<std::string> receive() override {
        char buffer[16 * 1024];
        const Result<std::size_t> got = stream_->read(buffer, sizeof(buffer));
        if (!got)
            return fail(got.error());
        return std::string(buffer, got.value());
    }
    void shutdown() override { stream_->shutdown(); }

  private:
    std::unique_ptr<PipeStream> stream_;
};

}  // namespace

Result<std::unique_ptr<LocalClient>> connect_engine_service(const std::string& pipe_name,
                                                            const std::string& service_name,
                                                            std::chrono::milliseconds wait) {
    Result<std::unique_ptr<PipeStream>> stream =
        connect_service_pipe(pipe_name, service_name, wait);
    if (!stream)
        return fail(stream.error());
    return std::unique_ptr<LocalClient>(new PipeClient(std::move(stream).value()));
}

}  // namespace corvane
