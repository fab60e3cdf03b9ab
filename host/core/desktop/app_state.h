#pragma once
// Window-behaviour state shared by the command that sets the preference and the close handler.

#include <mutex>

namespace corvane {

class AppState {
  public:
    bool minimize_on_close() const {
        std::lock_guard lock(mutex_);
        return minimize_on_close_;
    }

    void set_minimize_on_close(bool value) {
        std::lock_guard lock(mutex_);
        minimize_on_close_ = value;
    }

  private:
    mutable std::mutex mutex_;
    // True until the page sends its stored preference, whose own default is also true.
    bool minimize_on_close_ = true;
};

}  // namespace corvane
