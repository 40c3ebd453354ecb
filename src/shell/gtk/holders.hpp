// Owning holders for GLib objects, so an early return never leaks one.
#pragma once

#include <glib-object.h>

#include <utility>

namespace morvo::shell::gtk {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    /// Takes over a reference the caller owns.
    explicit GObjectPtr(T* p) : p_(p) {}
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() {
        if (p_) g_object_unref(p_);
        p_ = nullptr;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

/// Frees a g_malloc'd string at scope end.
class GCharPtr {
public:
    explicit GCharPtr(gchar* p) : p_(p) {}
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    ~GCharPtr() { g_free(p_); }
    const gchar* get() const { return p_; }

private:
    gchar* p_;
};

}  // namespace morvo::shell::gtk
