#pragma once
// The block on Linux: the table `inet corvane`, written by `nft -f -` from generated text and
// read back with `nft -j list table`.

#include <filesystem>
#include <string>
#include <vector>

#include "service/firewall.h"

namespace corvane {

class NftFirewall final : public Firewall {
  public:
    explicit NftFirewall(std::filesystem::path nft = "/usr/sbin/nft");

    Result<void> block(const BlockPolicy& policy) override;
    Result<void> unblock() override;

  private:
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // nft with `args` and `input` on its standard input; its output kept, its environment empty.
    Result<Run> run(const std::vector<std::string>& args, const std::string& input);

    std::filesystem::path nft_;
};

}  // namespace corvane
