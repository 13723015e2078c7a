// Reply handlers that must be called exactly once.
//
// Every file-system operation gets a reply handler and must call it exactly once, with a result
// or an error. A Reply is cheap to copy (all copies share one state) so it can travel into
// tasks and lambdas. A second call is ignored and logged at error level; a handler whose last
// copy goes away without having been called is logged at error level too, and — when the host
// gave it a fallback — answered with that fallback so the caller is never left hanging.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace veldrin::fs {

namespace detail {
// Logs a reply-rule violation for the named operation ("second reply" or "no reply").
void reportReplyViolation(const std::string& operation, bool calledTwice);
}  // namespace detail

template <class... Args>
class Reply {
  public:
    using Function = std::function<void(Args...)>;

    Reply() = default;
    // `operation` names the operation in log lines. `fallback`, when given, is called if the
    // handler is dropped without a reply.
    Reply(std::string operation, Function fn, std::function<void()> fallback = {})
        : state_(
              std::make_shared<State>(std::move(operation), std::move(fn), std::move(fallback))) {}

    void operator()(Args... args) const {
        if (!state_) return;
        if (state_->called.exchange(true)) {
            detail::reportReplyViolation(state_->operation, true);
            return;
        }
        Function fn = std::move(state_->fn);
        state_->fn = nullptr;
        if (fn) fn(std::forward<Args>(args)...);
    }

    bool called() const { return state_ && state_->called.load(); }
    explicit operator bool() const { return static_cast<bool>(state_); }

  private:
    struct State {
        State(std::string op, Function f, std::function<void()> fb)
            : operation(std::move(op)), fn(std::move(f)), fallback(std::move(fb)) {}
        ~State() {
            if (!called.load()) {
                detail::reportReplyViolation(operation, false);
                if (fallback) fallback();
            }
        }
        std::string operation;
        Function fn;
        std::function<void()> fallback;
        std::atomic<bool> called{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace veldrin::fs
