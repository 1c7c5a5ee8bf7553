// The parts of process.hpp that every backend shares: moving records around.

#include "platform/process.hpp"

namespace platform {

Child::Child(Child &&other) noexcept
    : process_(std::exchange(other.process_, Pipe::invalid_handle())),
      exit_code_(std::exchange(other.exit_code_, {})), own_group_(other.own_group_),
      in_(std::move(other.in_)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        release();
        process_ = std::exchange(other.process_, Pipe::invalid_handle());
        exit_code_ = std::exchange(other.exit_code_, {});
        own_group_ = other.own_group_;
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() {
    release();
}

} // namespace platform
