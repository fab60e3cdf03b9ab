#pragma once
// A WebView2 completion or event handler made from a function: the one COM object every callback
// of the web engine needs, counted and released as COM asks.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <utility>

namespace corvane {

template <class Interface, const IID& kIid, class... Args>
class ComHandler final : public Interface {
  public:
    using Function = std::function<HRESULT(Args...)>;

    // The new handler holds one reference, which the caller hands to the web engine and then
    // releases (see make_handler).
    explicit ComHandler(Function function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

  private:
    ~ComHandler() = default;

    std::atomic<ULONG> references_{1};
    Function function_;
};

// Owns one COM reference; releases it when it goes.
template <class T>
class ComRef final {
  public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            reset();
            pointer_ = std::exchange(other.pointer_, nullptr);
        }
        return *this;
    }

    // Takes over a reference the caller already holds.
    static ComRef adopt(T* pointer) {
        ComRef ref;
        ref.pointer_ = pointer;
        return ref;
    }
    // Adds a reference of its own.
    static ComRef share(T* pointer) {
        if (pointer)
            pointer->AddRef();
        return adopt(pointer);
    }

    void reset() {
        if (pointer_)
            std::exchange(pointer_, nullptr)->Release();
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For an out parameter: what it held is released first.
    T** put() {
        reset();
        return &pointer_;
    }

  private:
    T* pointer_ = nullptr;
};

}  // namespace corvane
