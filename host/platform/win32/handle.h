#pragma once
// A Win32 handle closed when it goes out of scope. Kept free of <windows.h> so that the headers
// of the Windows layer stay plain: a HANDLE is a void*.

#include <utility>

namespace corvane {

class Win32Handle {
  public:
    Win32Handle() = default;
    explicit Win32Handle(void* handle) : handle_(handle) {}
    ~Win32Handle() { reset(); }
    Win32Handle(Win32Handle&& other) noexcept : handle_(other.release()) {}
    Win32Handle& operator=(Win32Handle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Win32Handle(const Win32Handle&) = delete;
    Win32Handle& operator=(const Win32Handle&) = delete;

    void* get() const { return handle_; }
    // Neither null nor INVALID_HANDLE_VALUE.
    bool valid() const;
    void* release() { return std::exchange(handle_, nullptr); }
    void reset(void* handle = nullptr);

  private:
    void* handle_ = nullptr;
};

}  // namespace corvane
