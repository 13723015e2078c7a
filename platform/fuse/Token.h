// Reply plumbing: how one kernel request is answered exactly once, whichever thread the volume
// answers on, and what happens when its caller is interrupted by a signal.
#pragma once

#include <fuse_lowlevel.h>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/errors/Errno.h"
#include "platform/fuse/Core.h"

namespace veldrin::fuse {

using Core = FuseHost::Core;

// One kernel request on its way through the volume. Whatever path the request takes, exactly
// one answer reaches the kernel: the first send wins and later ones are dropped, and a token
// that goes away unanswered answers EIO.
//
// That destructor is the one safety net for unanswered requests. Every continuation of a
// request holds its token, so a Reply the volume drops and a continuation that returns without
// answering both end with the token's last reference, and so with EIO. (A fallback on each
// Reply would only answer the first of these cases, which the destructor covers already.)
//
// Interrupts: when the caller of a request gets a signal, the kernel sends INTERRUPT for the
// request and, once the signal is fatal, waits for our answer in state D, where even SIGKILL
// does not end the caller. A request whose caller is being killed is therefore answered with
// EINTR at once; the volume's late answer is then dropped like any second answer. A signal the
// caller survives (a handler, a stop) leaves the request running, so that programs do not see
// EINTR from file operations for every SIGCHLD or timer; such callers are watched until the
// request is answered, in case a fatal signal follows.
//
// libfuse calls the interrupt callback with the request's lock held, and unregistering takes
// the same lock; so an answer from any other thread first unregisters the callback (waiting for
// a running one to finish), while the callback answers without unregistering.
class Token : public std::enable_shared_from_this<Token> {
  public:
    Token(std::shared_ptr<Core> core, fuse_req_t req);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    Core& core() const { return *core_; }

    // Registers for the kernel's interrupts; the callback may run at once when the request was
    // interrupted already.
    void listenForInterrupts();

    // Sends one answer; `send` gets the request and returns the fuse_reply_* result. True when
    // the kernel took it.
    template <class F>
    bool send(F&& send) {
        if (done_.exchange(true)) return false;
        unregisterInterrupts();
        int result = core_->sendToKernel([&] { return send(req_); });
        core_->requestFinished();
        return result == 0;
    }
    void error(int linuxErrno) {
        send([linuxErrno](fuse_req_t r) { return fuse_reply_err(r, linuxErrno); });
    }
    void fail(const fs::Error& e) { error(err::toLinux(e.code())); }
    void ok() { error(0); }
    // Answers with the volume's status: its error, or success.
    void replyStatus(const fs::OptionalError& status) {
        if (status) return fail(*status);
        ok();
    }

  private:
    // No interrupt callback may run past this point: it would use the answered request.
    void unregisterInterrupts();
    // With the request's lock held by libfuse.
    static void onInterrupt(fuse_req_t, void* data);
    void interrupted();

    // Set at construction, never changed.
    const std::shared_ptr<Core> core_;
    const fuse_req_t req_;
    const pid_t caller_;
    // Read by the interrupt callback and by answers on any thread, hence atomic.
    std::atomic<bool> interruptible_{false};  // the callback was registered
    std::atomic<bool> registering_{false};    // listenForInterrupts() is registering it
    std::atomic<bool> done_{false};           // the one answer was sent (or dropped)
};
using TokenPtr = std::shared_ptr<Token>;

inline Core& coreOf(fuse_req_t req) {
    return *static_cast<Core*>(fuse_req_userdata(req));
}

// The token for a request that goes on to the volume.
TokenPtr makeToken(fuse_req_t req);

// A Reply for a volume call made on behalf of `token`. It holds the token, so a Reply dropped
// without a call answers EIO through the token.
template <class... Args, class F>
fs::Reply<Args...> replyFor(const TokenPtr& token, const char* operation, F&& onReply) {
    return fs::Reply<Args...>(operation, [token, f = std::forward<F>(onReply)](
                                             Args... args) mutable { f(std::move(args)...); });
}

// A Reply for a volume call whose last value is its error: an error answers the kernel, and
// otherwise `next` gets the other values.
template <class... Values, class F>
fs::Reply<Values..., fs::OptionalError> unlessFailed(const TokenPtr& token, const char* operation,
                                                     F&& next) {
    return replyFor<Values..., fs::OptionalError>(
        token, operation,
        [token, f = std::forward<F>(next)](Values... values, fs::OptionalError error) mutable {
            if (error) return token->fail(*error);
            f(std::move(values)...);
        });
}

// A Reply that answers the kernel with the volume's status alone.
inline fs::Reply<fs::OptionalError> statusReply(const TokenPtr& token, const char* operation) {
    return replyFor<fs::OptionalError>(
        token, operation, [token](fs::OptionalError error) { token->replyStatus(error); });
}

}  // namespace veldrin::fuse
