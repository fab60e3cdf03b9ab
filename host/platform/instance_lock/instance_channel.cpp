// The running instance's channel address, beside its lock: one small owner-only file, replaced
// whole, so a reader sees the old address or the new one.

#include <fstream>
#include <iterator>

#include "platform/instance_lock/instance_lock.h"
#include "platform/platform.h"

namespace corvane {
namespace {

fs::path channel_file(const fs::path& folder, const std::string& name) {
    return folder / (name + ".channel");
}

}  // namespace

Result<void> publish_instance_channel(const fs::path& folder, const std::string& name,
                                      const std::string& address) {
    return write_private_file(channel_file(folder, name), address);
}

std::string read_instance_channel(const fs::path& folder, const std::string& name) {
    std::ifstream in(channel_file(folder, name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace corvane
