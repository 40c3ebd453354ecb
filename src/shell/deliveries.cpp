/*
 * Tracks each queued delivery by an increasing id mapped to its web view, all under one mutex.
 * reserve waits on the condition variable while limit entries are pending, and finish, release and
 * close wake waiters only once they free room or shut down.
 */
#include "shell/deliveries.hpp"

namespace morvo::shell {

std::optional<std::uint64_t> Deliveries::reserve(const std::string& webview, bool may_wait) {
    std::unique_lock lock(mutex_);
    if (may_wait) room_.wait(lock, [&] { return pending_.size() < limit_ || closed_; });
    if (closed_) return std::nullopt;
    const std::uint64_t id = ++last_;
    pending_.emplace(id, webview);
    return id;
}

void Deliveries::finish(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        // An id already given back by release wakes nobody.
        if (pending_.erase(id) == 0) return;
    }
    room_.notify_one();
}

void Deliveries::release(const std::string& webview) {
    {
        std::lock_guard lock(mutex_);
        if (std::erase_if(pending_, [&](const auto& entry) { return entry.second == webview; }) == 0) return;
    }
    room_.notify_all();
}

void Deliveries::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

std::size_t Deliveries::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace morvo::shell
