/*
 * Runs an io_context on one thread, with a work guard that keeps run() from returning while
 * nothing is pending.
 */
#include "common/io_thread.h"

namespace bench {

IoThread::IoThread() : context_(std::in_place, 1) {
  work_.emplace(context_->get_executor());
}

IoThread::~IoThread() { Stop(); }

void IoThread::Start() {
  thread_ = std::thread([this] { context_->run(); });
}

void IoThread::Stop() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  if (thread_.joinable()) thread_.join();
  // Only after the join, so that no handler is running while the context is destroyed.
  context_.reset();
}

}  // namespace bench
