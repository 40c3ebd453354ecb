// Owning holders for GLib objects, so an early return never leaks one.
#pragma once

#include <glib-object.h>

#include <utility>

namespace morvo::shell::gtk {

/// Owns one reference to a GLib value (or its only copy) and gives it back
/// with `Release` when reset or destroyed.
template <class T, auto Release>
class GHolder {
public:
    GHolder() = default;
    /// Takes over a reference the caller owns.
    explicit GHolder(T* p) : p_(p) {}
    GHolder(const GHolder&) = delete;
    GHolder& operator=(const GHolder&) = delete;
    GHolder(GHolder&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GHolder& operator=(GHolder&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~GHolder() { reset(); }

    void reset() {
        if (p_) Release(p_);
        p_ = nullptr;
    }
    /// Where a call that hands out a new reference (a GError, say) writes it;
    /// whatever was held is released first.
    T** out() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <class T>
using GObjectPtr = GHolder<T, g_object_unref>;
/// A g_malloc'd string.
using GCharPtr = GHolder<gchar, g_free>;
using GErrorPtr = GHolder<GError, g_error_free>;
using GBytesPtr = GHolder<GBytes, g_bytes_unref>;

}  // namespace morvo::shell::gtk
