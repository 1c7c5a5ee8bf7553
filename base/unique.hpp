#pragma once
// Ownership of OS resources: one move-only owner, `Unique`, released exactly once through its traits; and
// the owned types built on it. No OS header is included here, so public headers may hold owned handles.
//   UniqueNativeHandle  a file descriptor on POSIX, a HANDLE on Windows (base::posix::UniqueFd and
//                       base::win32::UniqueHandle name the same type)
//   UniqueCrtFd         a C runtime descriptor: the file descriptor itself on POSIX, an _open_osfhandle
//                       number closed with _close on Windows

#include <string>
#include <utility>

namespace base {

// Traits: value_type; invalid(), the value that owns nothing; valid(value); close(value), which releases
// a valid value and must not throw; close_or_throw(value, what), which releases it too and throws
// std::system_error with the OS's text, naming `what`, when the OS reports that the close failed.
template <class Traits> class Unique {
  public:
    using value_type = typename Traits::value_type;

    Unique() noexcept = default;
    explicit Unique(value_type value) noexcept : value_(value) {}
    Unique(Unique &&other) noexcept : value_(other.release()) {}
    Unique &operator=(Unique &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Unique(const Unique &) = delete;
    Unique &operator=(const Unique &) = delete;
    ~Unique() { reset(); }

    bool valid() const noexcept { return Traits::valid(value_); }
    value_type get() const noexcept { return value_; }
    value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }
    // Releases what is owned now (never retried: on Linux a descriptor is gone even when close reports
    // EINTR, so a retry could close one that another thread has just been given), then owns `value`.
    void reset(value_type value = Traits::invalid()) noexcept {
        const value_type old = std::exchange(value_, value);
        if (Traits::valid(old))
            Traits::close(old);
    }

    // Releases what is owned now, as reset() does, but reports the close's own failure: a write that the
    // OS could only finish on close (to a full disk, say) fails here, naming `what`. Owns nothing
    // afterwards, whether or not the close succeeded.
    void close(const std::string &what) {
        const value_type old = release();
        if (Traits::valid(old))
            Traits::close_or_throw(old, what);
    }

  private:
    value_type value_ = Traits::invalid();
};

#ifdef _WIN32
using NativeHandle = void *; // HANDLE
#else
using NativeHandle = int; // file descriptor
#endif

struct NativeHandleTraits {
    using value_type = NativeHandle;
#ifdef _WIN32
    // INVALID_HANDLE_VALUE; the API returns it or null for no handle, so both count as none.
    static value_type invalid() noexcept {
        return reinterpret_cast<value_type>(-1);
    }
    static bool valid(value_type handle) noexcept {
        return handle != invalid() && handle != nullptr;
    }
#else
    static value_type invalid() noexcept {
        return -1;
    }
    static bool valid(value_type fd) noexcept {
        return fd >= 0;
    }
#endif
    static void close(value_type handle) noexcept; // close or CloseHandle
    static void close_or_throw(value_type handle, const std::string &what);
};
using UniqueNativeHandle = Unique<NativeHandleTraits>;

#ifdef _WIN32
struct CrtFdTraits {
    using value_type = int;
    static value_type invalid() noexcept { return -1; }
    static bool valid(value_type fd) noexcept { return fd >= 0; }
    static void close(value_type fd) noexcept; // _close
    static void close_or_throw(value_type fd, const std::string &what);
};
using UniqueCrtFd = Unique<CrtFdTraits>;
#else
using UniqueCrtFd = UniqueNativeHandle;
#endif

} // namespace base
