// The deliveries queued to the pages and not yet run there: the bound that
// slows a producer faster than the page, and the slots of a page that went
// away given back. Only bookkeeping; the backend runs the deliveries.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvo::shell {

class Deliveries {
public:
    explicit Deliveries(std::size_t limit) : limit_(limit) {}

    /// Takes a slot for one delivery to `webview`. With `may_wait` (any thread
    /// but the window loop's), waits while `limit` deliveries are pending.
    /// Nullopt once closed.
    std::optional<std::uint64_t> reserve(const std::string& webview, bool may_wait);
    /// The delivery has run; a slot given back already is left alone.
    void finish(std::uint64_t id);
    /// Gives back every slot of `webview`: its page went away, and the
    /// completions of its deliveries may never come.
    void release(const std::string& webview);
    /// Gives no slot from now on and lets a waiting thread go.
    void close();

    std::size_t pending() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::map<std::uint64_t, std::string> pending_;  ///< by id: the web view each is for
    std::uint64_t last_ = 0;
    bool closed_ = false;
};

}  // namespace morvo::shell
