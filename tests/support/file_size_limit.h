// While a FileSizeLimit lives, this process cannot make a file longer than
// the given size: a write past it fails (EFBIG) instead of raising SIGXFSZ.
// For tests of writers that must survive a full disk. Header-only.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace vxtest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_;
    sighandler_t oldHandler_;
};

} // namespace vxtest
