#include "platform/fuse/Token.h"

namespace veldrin::fuse {

namespace {

// Set while this thread runs an interrupt callback for libfuse.
thread_local bool insideInterruptCallback = false;

}  // namespace

Token::Token(std::shared_ptr<Core> core, fuse_req_t req)
    : core_(std::move(core)), req_(req), caller_(fuse_req_ctx(req)->pid) {
    core_->requestStarted();
}

Token::~Token() {
    if (!done_.load()) error(EIO);
}

void Token::listenForInterrupts() {
    interruptible_.store(true);
    registering_.store(true);
    fuse_req_interrupt_func(req_, &Token::onInterrupt, this);
    registering_.store(false);
    // An interrupt that came first (or while the flag above was still set) is handled here,
    // outside libfuse's lock: answering inside the registration would free the request while
    // libfuse still holds its lock. libfuse marks the request before it calls back, so one that
    // the callback left alone is seen here.
    if (fuse_req_interrupted(req_)) interrupted();
}

void Token::unregisterInterrupts() {
    // Inside the callback libfuse holds the lock that unregistering takes, and nothing else can
    // call back.
    if (interruptible_.load() && !insideInterruptCallback) {
        fuse_req_interrupt_func(req_, nullptr, nullptr);
    }
}

void Token::onInterrupt(fuse_req_t, void* data) {
    auto* token = static_cast<Token*>(data);
    if (token->registering_.load()) return;  // handled by listenForInterrupts()
    // Here libfuse holds a reference of its own to the request, so answering is safe; the flag
    // also covers the token's destructor, should this be its last reference.
    insideInterruptCallback = true;
    {
        // A token whose last reference is going is answering on its own thread and waits in
        // send() for this callback to return.
        std::shared_ptr<Token> self = token->weak_from_this().lock();
        if (self && !self->done_.load()) self->interrupted();
    }
    insideInterruptCallback = false;
}

void Token::interrupted() {
    if (callerIsDying(caller_)) {
        error(EINTR);
        return;
    }
    core_->watch([weak = weak_from_this()] {
        auto token = weak.lock();
        if (!token || token->done_.load()) return true;
        if (!callerIsDying(token->caller_)) return false;
        token->error(EINTR);
        return true;
    });
}

TokenPtr makeToken(fuse_req_t req) {
    auto token = std::make_shared<Token>(coreOf(req).shared_from_this(), req);
    token->listenForInterrupts();
    return token;
}

}  // namespace veldrin::fuse
